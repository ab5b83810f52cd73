// The protocol 1 RSA challenge: decrypt with the held key, answer with the MD5 proof.
#include "challenge.h"

#include <openssl/evp.h>
#include <string.h>

#include "agent.h"
#include "bufaux.h"
#include "identity.h"
#include "log.h"
#include "rsa.h"

static const int CHALLENGE_AREA = 32;
static const int SESSION_ID_LEN = 16;

// MD5 over the plaintext right-aligned in 32 bytes, then the session id.
static int challenge_digest(const BIGNUM *plain, const unsigned char *session_id, unsigned char *digest)
{
    int len = BN_num_bytes(plain);
    if (len < 1 || len > CHALLENGE_AREA) {
        log_info("process_authentication_challenge: bad challenge length %d", len);
        return 0;
    }
    unsigned char area[CHALLENGE_AREA];
    memset(area, 0, sizeof area);
    BN_bn2bin(plain, area + CHALLENGE_AREA - len);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    unsigned int dlen = 0;
    int ok = md != nullptr && EVP_DigestInit(md, EVP_md5()) && EVP_DigestUpdate(md, area, sizeof area) &&
             EVP_DigestUpdate(md, session_id, SESSION_ID_LEN) && EVP_DigestFinal(md, digest, &dlen);
    EVP_MD_CTX_free(md);
    explicit_bzero(area, sizeof area);
    return ok;
}

// Decrypts the challenge with the held protocol 1 key and proves it with the MD5
// response; a key added with confirm is used only once the user has allowed it.
int process_authentication_challenge(Buffer *request, Buffer *reply, RequestContext *ctx)
{
    int status = REQUEST_DONE;
    Key *key = nullptr;
    BIGNUM *challenge = BN_new();
    BIGNUM *nums[2] = {nullptr, nullptr};  // e, n
    unsigned char session_id[SESSION_ID_LEN];
    unsigned char digest[EVP_MAX_MD_SIZE];
    uint32_t bits, response_type;
    int ok = 0;
    if (challenge != nullptr && buffer_get_int(request, &bits) && buffer_get_bignums(request, nums, 2)) {
        key = rsa_key_from_public(KEYTYPE_RSA1, nums[1], nums[0]);
        BN_free(nums[0]);
        BN_free(nums[1]);
        // The older form without session id and response type is not served.
        if (key != nullptr && buffer_get_bignum(request, challenge) && buffer_len(request) > 0 &&
            buffer_get(request, session_id, sizeof session_id) && buffer_get_int(request, &response_type) &&
            response_type == 1) {
            const Identity *id = identity_find(key, 1);
            if (id != nullptr && id->confirm && ctx->confirm_answer == CONFIRM_NOT_ASKED) {
                ctx->confirm_key = id->key;
                ctx->confirm_comment = id->comment;
                ctx->confirm_fingerprint = id->fingerprint;
                status = REQUEST_CONFIRM;
            } else if (id != nullptr && (!id->confirm || ctx->confirm_answer == CONFIRM_ALLOWED) &&
                       rsa_private_decrypt(challenge, challenge, id->key) > 0) {
                ok = challenge_digest(challenge, session_id, digest);
                if (ok)
                    identity_log_use(id, ctx, nullptr);
            }
        }
    }
    if (status == REQUEST_DONE && ok) {
        buffer_put_char(reply, SSH_AGENT_RSA_RESPONSE);
        buffer_append(reply, digest, 16);
    } else if (status == REQUEST_DONE) {
        buffer_put_char(reply, SSH_AGENT_FAILURE);
    }
    if (key != nullptr)
        key_free(key);
    BN_clear_free(challenge);
    explicit_bzero(digest, sizeof digest);
    return status;
}
