// The messages between the agent and a token helper over their socketpair: each a
// uint32 length, then that many bytes (a type byte and its fields, in the field
// types of the agent protocol). The agent reads the helper's replies as untrusted
// input: every field is bounds-checked and a reply must be exactly its fields.
//
//   agent to helper
//     HELPER_LOAD       string provider path, string PIN
//     HELPER_SIGN       uint32 key index, uint32 mechanism, string input
//   helper to agent
//     HELPER_KEYS       uint32 skipped, uint32 count, count times string public blob
//     HELPER_SIGNATURE  string raw signature of the token
//     HELPER_FAILURE    uint32 reason, uint32 PKCS#11 return value (0 when none)
#pragma once

#include <cstdint>

#include "buffer.h"

enum HelperMessageType {
    HELPER_LOAD = 1,
    HELPER_SIGN = 2,
    HELPER_KEYS = 3,
    HELPER_SIGNATURE = 4,
    HELPER_FAILURE = 5,
};

// Signing operations a helper offers on its keys.
enum HelperMechanism {
    HELPER_MECH_RSA_PKCS = 1,  // PKCS #1 v1.5 of the given DigestInfo
    HELPER_MECH_ECDSA = 2,     // ECDSA of the given digest; r then s, each of the field's size
};

// Why a helper could not do what it was asked.
enum HelperFailure {
    HELPER_FAIL_LOAD = 1,         // the library cannot be loaded or is not a PKCS#11 library
    HELPER_FAIL_INITIALIZE = 2,   // C_Initialize failed
    HELPER_FAIL_NO_TOKEN = 3,     // no slot holds a token
    HELPER_FAIL_LOGIN = 4,        // the token refused the PIN
    HELPER_FAIL_NO_KEYS = 5,      // the token holds no private key
    HELPER_FAIL_UNSUPPORTED = 6,  // only keys of types the agent does not use
    HELPER_FAIL_TOKEN = 7,        // another call of the token failed
    HELPER_FAIL_REQUEST = 8,      // the request was malformed or named no key
};
constexpr uint32_t HELPER_FAIL_MAX = HELPER_FAIL_REQUEST;

// Largest message either side accepts (length field not counted).
constexpr uint32_t HELPER_MAX_MESSAGE_LEN = 262144;
// Most keys one HELPER_KEYS reply may list.
constexpr uint32_t HELPER_MAX_KEYS = 1024;

// What the agent read from a helper; blobs and signature are owned.
struct HelperReply {
    unsigned int type;  // HELPER_KEYS, HELPER_SIGNATURE or HELPER_FAILURE
    uint32_t reason;    // HELPER_FAILURE: one of HelperFailure
    uint32_t ck_rv;     //   and the token's return value
    uint32_t skipped;   // HELPER_KEYS: keys left out for their type
    uint32_t key_count;
    unsigned char **blobs;
    uint32_t *blob_lens;
    unsigned char *signature;  // HELPER_SIGNATURE
    uint32_t signature_len;
};

// What the helper read from the agent; path and input are owned, pin is wiped on free.
struct HelperRequest {
    unsigned int type;  // HELPER_LOAD or HELPER_SIGN
    char *path;         // HELPER_LOAD, terminated
    char *pin;          //   terminated
    uint32_t pin_len;
    uint32_t key_index;  // HELPER_SIGN
    uint32_t mechanism;
    unsigned char *input;
    uint32_t input_len;
};

// What helpermsg_take_frame found at the front of a buffer.
enum HelperFrameStatus {
    HELPER_FRAME_INCOMPLETE = 0,  // more bytes are needed
    HELPER_FRAME_READY = 1,       // a whole message is there
    HELPER_FRAME_BAD = 2,         // a length of 0 or above HELPER_MAX_MESSAGE_LEN
};

// Looks at the message at the front of in without consuming it; with
// HELPER_FRAME_READY its total size (length field included) goes to *frame_size.
int helpermsg_take_frame(const Buffer *in, uint32_t *frame_size);

// Parses one reply body (after the length field): 1 with *out filled (release with
// helpermsg_reply_free), 0 for anything but exactly one well-formed reply.
int helpermsg_parse_reply(const unsigned char *body, uint32_t length, HelperReply *out);
void helpermsg_reply_free(HelperReply *reply);

// Parses one request body: 1 with *out filled (release with helpermsg_request_free), else 0.
int helpermsg_parse_request(const unsigned char *body, uint32_t length, HelperRequest *out);
void helpermsg_request_free(HelperRequest *request);

// Append one framed message to out. A PIN copied into out leaves with the buffer's wipe.
void helpermsg_put_load(Buffer *out, const char *path, const char *pin, uint32_t pin_len);
void helpermsg_put_sign(Buffer *out, uint32_t key_index, uint32_t mechanism, const unsigned char *input,
                        uint32_t input_len);
void helpermsg_put_keys(Buffer *out, uint32_t skipped, uint32_t count, const unsigned char *const *blobs,
                        const uint32_t *blob_lens);
void helpermsg_put_signature(Buffer *out, const unsigned char *signature, uint32_t length);
void helpermsg_put_failure(Buffer *out, uint32_t reason, uint32_t ck_rv);
