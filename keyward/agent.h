// Message codes and limits of the SSH agent protocol as this agent speaks it.
#pragma once

#include <cstdint>

// Protocol 1 requests and replies.
constexpr unsigned int SSH_AGENTC_REQUEST_RSA_IDENTITIES = 1;
constexpr unsigned int SSH_AGENT_RSA_IDENTITIES_ANSWER = 2;
constexpr unsigned int SSH_AGENTC_RSA_CHALLENGE = 3;
constexpr unsigned int SSH_AGENT_RSA_RESPONSE = 4;
constexpr unsigned int SSH_AGENT_FAILURE = 5;
constexpr unsigned int SSH_AGENT_SUCCESS = 6;
constexpr unsigned int SSH_AGENTC_ADD_RSA_IDENTITY = 7;
constexpr unsigned int SSH_AGENTC_REMOVE_RSA_IDENTITY = 8;
constexpr unsigned int SSH_AGENTC_REMOVE_ALL_RSA_IDENTITIES = 9;

// Protocol 2 requests and replies.
constexpr unsigned int SSH2_AGENTC_REQUEST_IDENTITIES = 11;
constexpr unsigned int SSH2_AGENT_IDENTITIES_ANSWER = 12;
constexpr unsigned int SSH2_AGENTC_SIGN_REQUEST = 13;
constexpr unsigned int SSH2_AGENT_SIGN_RESPONSE = 14;
constexpr unsigned int SSH2_AGENTC_ADD_IDENTITY = 17;
constexpr unsigned int SSH2_AGENTC_REMOVE_IDENTITY = 18;
constexpr unsigned int SSH2_AGENTC_REMOVE_ALL_IDENTITIES = 19;

// Smartcard keys (never served), lock, constrained adds and extensions.
constexpr unsigned int SSH_AGENTC_ADD_SMARTCARD_KEY = 20;
constexpr unsigned int SSH_AGENTC_REMOVE_SMARTCARD_KEY = 21;
constexpr unsigned int SSH_AGENTC_LOCK = 22;
constexpr unsigned int SSH_AGENTC_UNLOCK = 23;
constexpr unsigned int SSH_AGENTC_ADD_RSA_ID_CONSTRAINED = 24;
constexpr unsigned int SSH2_AGENTC_ADD_ID_CONSTRAINED = 25;
constexpr unsigned int SSH_AGENTC_ADD_SMARTCARD_KEY_CONSTRAINED = 26;
constexpr unsigned int SSH_AGENTC_EXTENSION = 27;

// Largest declared frame length; a longer one closes the connection without a reply.
// It also bounds a connection's unwritten replies: past it, no further request of that
// connection is handled until the client has read them.
constexpr uint32_t AGENT_MAX_MESSAGE_LEN = 262144;
