// The token helper's side: the provider library, the login, the keys and signing.
#include "pkcs11helper.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <openssl/bn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "bufaux.h"
#include "helpermsg.h"
#include "sockio.h"
#include "xmalloc.h"

// One usable private key of the token and the session it is used through.
struct TokenKey {
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE handle;
    CK_KEY_TYPE type;
};

static void *library = nullptr;
static CK_FUNCTION_LIST_PTR p11 = nullptr;
static TokenKey *keys = nullptr;
static uint32_t key_count = 0;

// The curves the agent signs with, by the DER of their object identifier as
// CKA_EC_PARAMS holds it.
struct TokenCurve {
    const unsigned char *oid;
    uint32_t oid_len;
    const char *key_name;
    const char *curve_name;
    uint32_t field_bytes;
};
static const unsigned char OID_P256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
static const unsigned char OID_P384[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
static const unsigned char OID_P521[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};
static const TokenCurve CURVES[] = {
    {OID_P256, sizeof OID_P256, "ecdsa-sha2-nistp256", "nistp256", 32},
    {OID_P384, sizeof OID_P384, "ecdsa-sha2-nistp384", "nistp384", 48},
    {OID_P521, sizeof OID_P521, "ecdsa-sha2-nistp521", "nistp521", 66},
};

// Reads one message into in; 0 at end of file, on an error or on a bad length.
static int read_message(int fd, Buffer *in, uint32_t *size)
{
    for (;;) {
        int status = helpermsg_take_frame(in, size);
        if (status == HELPER_FRAME_READY)
            return 1;
        if (status == HELPER_FRAME_BAD)
            return 0;
        unsigned char chunk[4096];
        ssize_t n = sock_read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return 0;
        buffer_append(in, chunk, static_cast<uint32_t>(n));
        explicit_bzero(chunk, static_cast<size_t>(n));
    }
}

// Writes all of out, then wipes it; 0 when the agent has gone.
static int write_message(int fd, Buffer *out)
{
    int ok = 1;
    while (ok && buffer_len(out) > 0) {
        ssize_t n = sock_write(fd, buffer_ptr(out), buffer_len(out));
        if (n <= 0)
            ok = 0;
        else
            buffer_consume(out, static_cast<uint32_t>(n));
    }
    buffer_wipe_clear(out);
    return ok;
}

// One attribute of variable length into a new block (its length through len); nullptr
// when the object lacks it.
static unsigned char *get_attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, uint32_t *len)
{
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (p11->C_GetAttributeValue(s, obj, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
        a.ulValueLen == 0 || a.ulValueLen > HELPER_MAX_MESSAGE_LEN)
        return nullptr;
    unsigned char *v = static_cast<unsigned char *>(xmalloc(static_cast<uint32_t>(a.ulValueLen)));
    a.pValue = v;
    if (p11->C_GetAttributeValue(s, obj, &a, 1) != CKR_OK) {
        xfree(v);
        return nullptr;
    }
    *len = static_cast<uint32_t>(a.ulValueLen);
    return v;
}

// The objects of a class, optionally with a given CKA_ID, into a new array (count through n).
static CK_OBJECT_HANDLE *find_objects(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const unsigned char *id,
                                      uint32_t id_len, uint32_t *n)
{
    CK_ATTRIBUTE tmpl[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<unsigned char *>(id), id_len}};
    *n = 0;
    if (p11->C_FindObjectsInit(s, tmpl, id != nullptr ? 2 : 1) != CKR_OK)
        return nullptr;
    CK_OBJECT_HANDLE *found = nullptr;
    for (;;) {
        CK_OBJECT_HANDLE chunk[64];
        CK_ULONG got = 0;
        if (p11->C_FindObjects(s, chunk, 64, &got) != CKR_OK || got == 0 || *n + got > HELPER_MAX_KEYS)
            break;
        found = static_cast<CK_OBJECT_HANDLE *>(
            xrealloc(found, static_cast<uint32_t>((*n + got) * sizeof(CK_OBJECT_HANDLE))));
        memcpy(found + *n, chunk, got * sizeof(CK_OBJECT_HANDLE));
        *n += static_cast<uint32_t>(got);
    }
    p11->C_FindObjectsFinal(s);
    return found;
}

// An attribute of the private key itself, or else of the public key object with the same CKA_ID.
static unsigned char *key_attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE priv, const unsigned char *id,
                                    uint32_t id_len, CK_ATTRIBUTE_TYPE type, uint32_t *len)
{
    unsigned char *v = get_attribute(s, priv, type, len);
    if (v != nullptr || id == nullptr)
        return v;
    uint32_t n = 0;
    CK_OBJECT_HANDLE *pubs = find_objects(s, CKO_PUBLIC_KEY, id, id_len, &n);
    for (uint32_t i = 0; v == nullptr && i < n; i++)
        v = get_attribute(s, pubs[i], type, len);
    if (pubs != nullptr)
        xfree(pubs);
    return v;
}

// Writes a big-endian magnitude as an mpint.
static int put_mpint(Buffer *b, const unsigned char *bytes, uint32_t len)
{
    BIGNUM *bn = BN_bin2bn(bytes, static_cast<int>(len), nullptr);
    if (bn == nullptr)
        return 0;
    buffer_put_bignum2(b, bn);
    BN_free(bn);
    return 1;
}

// The public blob of an RSA key of at least 2048 bits: string "ssh-rsa", mpint e, mpint n.
static int rsa_public_blob(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE priv, const unsigned char *id, uint32_t id_len,
                           Buffer *blob)
{
    uint32_t nlen = 0, elen = 0;
    unsigned char *n = key_attribute(s, priv, id, id_len, CKA_MODULUS, &nlen);
    unsigned char *e = key_attribute(s, priv, id, id_len, CKA_PUBLIC_EXPONENT, &elen);
    int ok = n != nullptr && e != nullptr && nlen >= 256;
    if (ok) {
        buffer_put_cstring(blob, "ssh-rsa");
        ok = put_mpint(blob, e, elen) && put_mpint(blob, n, nlen);
    }
    if (n != nullptr)
        xfree(n);
    if (e != nullptr)
        xfree(e);
    return ok;
}

// The uncompressed point in CKA_EC_POINT, which tokens give either bare or wrapped in a
// DER OCTET STRING; its start within v, or nullptr when it has another form.
static const unsigned char *ec_point(const unsigned char *v, uint32_t len, uint32_t point_len)
{
    if (len == point_len && v[0] == 0x04)
        return v;
    uint32_t head = point_len < 128 ? 2 : 3;
    if (len != head + point_len || v[0] != 0x04)
        return nullptr;
    if (head == 2 && v[1] != point_len)
        return nullptr;
    if (head == 3 && (v[1] != 0x81 || v[2] != point_len))
        return nullptr;
    return v[head] == 0x04 ? v + head : nullptr;
}

// The public blob of a key on one of the three curves: string name, string curve, string point.
static int ec_public_blob(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE priv, const unsigned char *id, uint32_t id_len,
                          Buffer *blob)
{
    uint32_t plen = 0, qlen = 0;
    unsigned char *params = key_attribute(s, priv, id, id_len, CKA_EC_PARAMS, &plen);
    const TokenCurve *curve = nullptr;
    for (const TokenCurve &c : CURVES)
        if (params != nullptr && plen == c.oid_len && memcmp(params, c.oid, plen) == 0)
            curve = &c;
    if (params != nullptr)
        xfree(params);
    if (curve == nullptr)
        return 0;
    unsigned char *q = key_attribute(s, priv, id, id_len, CKA_EC_POINT, &qlen);
    const unsigned char *point = q != nullptr ? ec_point(q, qlen, 2 * curve->field_bytes + 1) : nullptr;
    if (point != nullptr) {
        buffer_put_cstring(blob, curve->key_name);
        buffer_put_cstring(blob, curve->curve_name);
        buffer_put_string(blob, point, 2 * curve->field_bytes + 1);
    }
    if (q != nullptr)
        xfree(q);
    return point != nullptr;
}

// Appends the usable keys of one logged-in session to the key table and their blobs to
// the reply lists; counts the private keys seen and those left out.
static void collect_keys(CK_SESSION_HANDLE s, Buffer *blobs, uint32_t *seen, uint32_t *skipped)
{
    uint32_t n = 0;
    CK_OBJECT_HANDLE *privs = find_objects(s, CKO_PRIVATE_KEY, nullptr, 0, &n);
    for (uint32_t i = 0; i < n && key_count < HELPER_MAX_KEYS; i++) {
        (*seen)++;
        CK_KEY_TYPE type = 0;
        CK_BBOOL can_sign = CK_TRUE;
        CK_ATTRIBUTE a[2] = {{CKA_KEY_TYPE, &type, sizeof type}, {CKA_SIGN, &can_sign, sizeof can_sign}};
        uint32_t id_len = 0;
        unsigned char *id = get_attribute(s, privs[i], CKA_ID, &id_len);
        Buffer blob;
        buffer_init(&blob);
        int ok = p11->C_GetAttributeValue(s, privs[i], a, 2) == CKR_OK && can_sign == CK_TRUE;
        if (ok && type == CKK_RSA)
            ok = rsa_public_blob(s, privs[i], id, id_len, &blob);
        else if (ok && type == CKK_EC)
            ok = ec_public_blob(s, privs[i], id, id_len, &blob);
        else
            ok = 0;
        // The list must fit one message: keys beyond that are left out.
        if (ok && buffer_len(blobs) + buffer_len(&blob) + 4 > HELPER_MAX_MESSAGE_LEN - 16)
            ok = 0;
        if (ok) {
            keys = static_cast<TokenKey *>(xrealloc(keys, static_cast<uint32_t>((key_count + 1) * sizeof(TokenKey))));
            keys[key_count++] = {s, privs[i], type};
            buffer_put_string(blobs, buffer_ptr(&blob), buffer_len(&blob));
        } else {
            (*skipped)++;
        }
        buffer_free(&blob);
        if (id != nullptr)
            xfree(id);
    }
    if (privs != nullptr)
        xfree(privs);
}

// Loads the library, logs in to every token with the PIN (once: a refused PIN is never
// tried again) and lists the keys. The reply goes into out.
static void load(const HelperRequest *req, Buffer *out)
{
    library = dlopen(req->path, RTLD_NOW | RTLD_LOCAL);
    CK_C_GetFunctionList get_list =
        library != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList")) : nullptr;
    if (get_list == nullptr || get_list(&p11) != CKR_OK || p11 == nullptr) {
        helpermsg_put_failure(out, HELPER_FAIL_LOAD, 0);
        return;
    }
    CK_RV rv = p11->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        p11 = nullptr;
        helpermsg_put_failure(out, HELPER_FAIL_INITIALIZE, static_cast<uint32_t>(rv));
        return;
    }
    CK_ULONG nslots = 0;
    rv = p11->C_GetSlotList(CK_TRUE, nullptr, &nslots);
    if (rv != CKR_OK || nslots == 0) {
        helpermsg_put_failure(out, rv != CKR_OK ? HELPER_FAIL_TOKEN : HELPER_FAIL_NO_TOKEN, static_cast<uint32_t>(rv));
        return;
    }
    if (nslots > 256)
        nslots = 256;
    CK_SLOT_ID slots[256];
    if ((rv = p11->C_GetSlotList(CK_TRUE, slots, &nslots)) != CKR_OK) {
        helpermsg_put_failure(out, HELPER_FAIL_TOKEN, static_cast<uint32_t>(rv));
        return;
    }
    Buffer blobs;
    buffer_init(&blobs);
    uint32_t seen = 0, skipped = 0, tokens = 0;
    for (CK_ULONG i = 0; i < nslots; i++) {
        CK_TOKEN_INFO info;
        CK_SESSION_HANDLE s;
        // A token never initialised holds nothing and has no PIN to try.
        if (p11->C_GetTokenInfo(slots[i], &info) != CKR_OK || !(info.flags & CKF_TOKEN_INITIALIZED) ||
            p11->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
            continue;
        tokens++;
        if (info.flags & CKF_LOGIN_REQUIRED) {
            int pinpad = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) && req->pin_len == 0;
            rv = p11->C_Login(s, CKU_USER, pinpad ? nullptr : reinterpret_cast<CK_UTF8CHAR_PTR>(req->pin),
                              pinpad ? 0 : req->pin_len);
            if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
                buffer_free(&blobs);
                key_count = 0;
                p11->C_CloseAllSessions(slots[i]);
                helpermsg_put_failure(out, HELPER_FAIL_LOGIN, static_cast<uint32_t>(rv));
                return;
            }
        }
        collect_keys(s, &blobs, &seen, &skipped);
    }
    if (tokens == 0) {
        helpermsg_put_failure(out, HELPER_FAIL_NO_TOKEN, 0);
    } else if (key_count == 0) {
        helpermsg_put_failure(out, seen == 0 ? HELPER_FAIL_NO_KEYS : HELPER_FAIL_UNSUPPORTED, 0);
    } else {
        // HELPER_KEYS with the blobs already written as strings.
        Buffer body;
        buffer_init(&body);
        buffer_put_char(&body, HELPER_KEYS);
        buffer_put_int(&body, skipped);
        buffer_put_int(&body, key_count);
        buffer_append(&body, buffer_ptr(&blobs), buffer_len(&blobs));
        buffer_put_int(out, buffer_len(&body));
        buffer_append(out, buffer_ptr(&body), buffer_len(&body));
        buffer_free(&body);
    }
    buffer_free(&blobs);
}

// Signs the input with a key of the table by the mechanism of its type.
static void sign(const HelperRequest *req, Buffer *out)
{
    if (req->key_index >= key_count) {
        helpermsg_put_failure(out, HELPER_FAIL_REQUEST, 0);
        return;
    }
    const TokenKey *k = &keys[req->key_index];
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    if (req->mechanism == HELPER_MECH_ECDSA && k->type == CKK_EC)
        mech.mechanism = CKM_ECDSA;
    else if (req->mechanism != HELPER_MECH_RSA_PKCS || k->type != CKK_RSA) {
        helpermsg_put_failure(out, HELPER_FAIL_REQUEST, 0);
        return;
    }
    // Enough for the largest RSA modulus the agent takes and any of its curves.
    unsigned char sig[4096];
    CK_ULONG slen = sizeof sig;
    CK_RV rv = p11->C_SignInit(k->session, &mech, k->handle);
    if (rv == CKR_OK)
        rv = p11->C_Sign(k->session, req->input, req->input_len, sig, &slen);
    if (rv != CKR_OK || slen == 0 || slen > sizeof sig)
        helpermsg_put_failure(out, HELPER_FAIL_TOKEN, static_cast<uint32_t>(rv));
    else
        helpermsg_put_signature(out, sig, static_cast<uint32_t>(slen));
    explicit_bzero(sig, sizeof sig);
}

// No core file and no tracing by other processes of the user: the helper holds a
// logged-in session and, for a moment, the PIN.
static void protect_process()
{
    prctl(PR_SET_NAME, HELPER_PROCESS_NAME, 0, 0, 0);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct rlimit rlim = {0, 0};
    setrlimit(RLIMIT_CORE, &rlim);
}

int pkcs11_helper_main(int fd)
{
    protect_process();
    Buffer in, out;
    buffer_init(&in);
    buffer_init(&out);
    int loaded = 0;
    uint32_t size;
    while (read_message(fd, &in, &size)) {
        HelperRequest req;
        int ok = helpermsg_parse_request(buffer_ptr(&in) + 4, size - 4, &req);
        explicit_bzero(buffer_ptr(&in), size);
        buffer_consume(&in, size);
        if (ok && req.type == HELPER_LOAD && !loaded) {
            loaded = 1;
            load(&req, &out);
        } else if (ok && req.type == HELPER_SIGN && p11 != nullptr) {
            sign(&req, &out);
        } else {
            helpermsg_put_failure(&out, HELPER_FAIL_REQUEST, 0);
        }
        if (ok)
            helpermsg_request_free(&req);
        if (!write_message(fd, &out))
            break;
    }
    buffer_free(&in);
    buffer_free(&out);
    if (p11 != nullptr)
        p11->C_Finalize(nullptr);
    return 0;
}
