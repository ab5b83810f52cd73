// A provider library for the agent's scenarios that attacks its own helper's agent:
// C_GetFunctionList writes an answer of its own making to the helper's socket (HELPER_FD,
// 3) and then hangs. HOSTILE_ANSWER picks it: "long" a length above the limit,
// "garbage" a frame of an unknown type, "badkeys" a well-formed key list whose blobs
// are no usable keys, "twice" a key list followed by an answer nobody asked for.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

static std::string be32(unsigned int v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

static std::string frame(const std::string &body)
{
    return be32(static_cast<unsigned int>(body.size())) + body;
}

extern "C" __attribute__((visibility("default"))) unsigned long C_GetFunctionList(void **)
{
    const char *mode = getenv("HOSTILE_ANSWER");
    std::string out;
    std::string rsa1024 = be32(7) + "ssh-rsa" + be32(1) + std::string(1, '\x03') + be32(129) + std::string(1, '\0') +
                          std::string(128, '\xc5');
    std::string keys = frame("\x03" + be32(0) + be32(2) + be32(5) + "bogus" +
                             be32(static_cast<unsigned int>(rsa1024.size())) + rsa1024);
    if (mode != nullptr && strcmp(mode, "long") == 0)
        out = be32(0x7fffffff) + "x";
    else if (mode != nullptr && strcmp(mode, "badkeys") == 0)
        out = keys;
    else if (mode != nullptr && strcmp(mode, "twice") == 0)
        out = keys + frame("\x04" + be32(2) + "hi");
    else
        out = frame("\x09garbage");
    if (write(3, out.data(), out.size()) < 0)
        _exit(1);
    for (;;)
        pause();
}
