// Identity tables and the protocol 2 request handlers (list, add, remove, sign are
// shared with protocol 1, whose key layouts live in protocol1).
#include "identity.h"

#include <string.h>

#include "agent.h"
#include "bufaux.h"
#include "log.h"
#include "protocol1.h"
#include "rsa.h"
#include "xmalloc.h"

static IdentityTable tables[2];

// Releases every identity of a table.
static void table_release(IdentityTable *tab)
{
    for (int i = 0; i < tab->count; i++) {
        key_free(tab->entries[i].key);
        xfree(tab->entries[i].comment);
        tab->entries[i].key = nullptr;
        tab->entries[i].comment = nullptr;
    }
    tab->count = 0;
}

// Both tables empty; storage of earlier entries is released.
void identity_tables_init()
{
    for (auto &tab : tables) {
        table_release(&tab);
        if (tab.entries != nullptr)
            xfree(tab.entries);
        tab.entries = nullptr;
    }
}

// The table of a protocol version.
IdentityTable *identity_table_for(int version)
{
    if (version != 1 && version != 2)
        fatal("internal error, bad protocol version %d", version);
    return &tables[version - 1];
}

// First stored key equal to key.
Key *lookup_identity(const Key *key, int *index, int version)
{
    IdentityTable *tab = identity_table_for(version);
    for (int i = 0; i < tab->count; i++) {
        if (key_equal(tab->entries[i].key, key)) {
            if (index != nullptr)
                *index = i;
            return tab->entries[i].key;
        }
    }
    return nullptr;
}

// Lists the version's identities with their comments.
void process_request_identities(SocketSlot *slot, Buffer *, int version)
{
    IdentityTable *tab = identity_table_for(version);
    Buffer msg;
    buffer_init(&msg);
    buffer_put_char(&msg, version == 1 ? SSH_AGENT_RSA_IDENTITIES_ANSWER : SSH2_AGENT_IDENTITIES_ANSWER);
    buffer_put_int(&msg, static_cast<uint32_t>(tab->count));
    for (int i = 0; i < tab->count; i++) {
        const Identity *id = &tab->entries[i];
        if (id->key->type == KEYTYPE_RSA1) {
            rsa1_put_public_key(&msg, id->key);
        } else {
            unsigned char *blob;
            uint32_t blen;
            if (key_to_blob(id->key, &blob, &blen) == 0)
                fatal("process_request_identities: cannot encode a stored key");
            buffer_put_string(&msg, blob, blen);
            xfree(blob);
        }
        buffer_put_cstring(&msg, id->comment);
    }
    send_reply(slot, &msg);
    buffer_free(&msg);
}

// Adds an identity; a key already held keeps its first comment.
void process_add_identity(SocketSlot *slot, Buffer *request, int version)
{
    IdentityTable *tab = identity_table_for(version);
    Key *key = version == 1 ? rsa1_get_private_key(request) : key_get_private2(request);
    if (key == nullptr) {
        send_status(slot, 0);
        return;
    }
    uint32_t clen;
    char *comment = buffer_get_string(request, &clen);
    if (comment == nullptr) {
        key_free(key);
        send_status(slot, 0);
        return;
    }
    if (lookup_identity(key, nullptr, version) != nullptr) {
        key_free(key);
        xfree(comment);
    } else {
        tab->entries =
            static_cast<Identity *>(xrealloc(tab->entries, static_cast<uint32_t>((tab->count + 1) * sizeof(Identity))));
        tab->entries[tab->count].key = key;
        tab->entries[tab->count].comment = comment;
        tab->count++;
    }
    send_status(slot, 1);
}

// Removes the identity named by the request; the others keep their order.
void process_remove_identity(SocketSlot *slot, Buffer *request, int version)
{
    Key *key = nullptr;
    if (version == 1) {
        key = rsa1_get_public_key(request);
    } else {
        uint32_t blen;
        char *blob = buffer_get_string(request, &blen);
        if (blob != nullptr) {
            key = key_from_blob(reinterpret_cast<unsigned char *>(blob), blen);
            xfree(blob);
        }
    }
    int success = 0;
    int idx;
    if (key != nullptr && lookup_identity(key, &idx, version) != nullptr) {
        IdentityTable *tab = identity_table_for(version);
        key_free(tab->entries[idx].key);
        xfree(tab->entries[idx].comment);
        if (tab->count < 1)
            fatal("process_remove_identity: internal error: tab->nentries %d", tab->count);
        memmove(&tab->entries[idx], &tab->entries[idx + 1],
                static_cast<size_t>(tab->count - idx - 1) * sizeof(Identity));
        tab->entries[tab->count - 1].key = nullptr;
        tab->entries[tab->count - 1].comment = nullptr;
        tab->count--;
        success = 1;
    }
    if (key != nullptr)
        key_free(key);
    send_status(slot, success);
}

// Empties the version's table.
void process_remove_all_identities(SocketSlot *slot, Buffer *, int version)
{
    table_release(identity_table_for(version));
    send_status(slot, 1);
}

// Signs the data with the held protocol 2 key named by the blob.
void process_sign_request(SocketSlot *slot, Buffer *request)
{
    uint32_t blen = 0, dlen = 0, flags = 0;
    unsigned char *signature = nullptr;
    uint32_t slen = 0;
    int ok = -1;
    char *blob = buffer_get_string(request, &blen);
    char *data = blob != nullptr ? buffer_get_string(request, &dlen) : nullptr;
    if (data != nullptr && buffer_get_int(request, &flags)) {
        Key *key = key_from_blob(reinterpret_cast<unsigned char *>(blob), blen);
        if (key != nullptr) {
            Key *stored = lookup_identity(key, nullptr, 2);
            if (stored != nullptr)
                ok = key_sign(stored, &signature, &slen, reinterpret_cast<unsigned char *>(data), dlen, flags);
            key_free(key);
        }
    }
    Buffer msg;
    buffer_init(&msg);
    if (ok == 0) {
        buffer_put_char(&msg, SSH2_AGENT_SIGN_RESPONSE);
        buffer_put_string(&msg, signature, slen);
    } else {
        buffer_put_char(&msg, SSH_AGENT_FAILURE);
    }
    send_reply(slot, &msg);
    buffer_free(&msg);
    if (data != nullptr)
        buffer_free_string(data, dlen);
    if (blob != nullptr)
        xfree(blob);
    if (signature != nullptr)
        xfree(signature);
}
