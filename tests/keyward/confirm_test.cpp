// Askpass children: the answer each exit gives, the question and its environment, and
// the time-out on a clock the test hands in.
#include "confirm.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

// Runs small shell scripts as the askpass program and checks the answer that comes back for each
// way they can end. A test writes its script with askpass(), starts it through confirm_start with
// a clock value and an owner number, then polls confirm_collect through answer() until the child
// is gone. The script logs what it was given before it does anything else, so logged() is complete
// once answer() has returned a result. The last test starts no child and checks only the text of
// the question.
class Confirm : public testing::Test
{
  protected:
    // mkdtemp replaces the six X in place, so this has to be a writable array, not a pointer to a
    // literal.
    char dir[32] = "/tmp/keyward-test-XXXXXX";
    std::string script, log;
    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        script = std::string(dir) + "/askpass";
        log = std::string(dir) + "/log";
    }
    void TearDown() override
    {
        unsetenv("SSH_ASKPASS");
        unlink(script.c_str());
        unlink(log.c_str());
        // rmdir removes only an empty directory, so the script and the log go first.
        rmdir(dir);
    }
    void askpass(const std::string &body)
    {
        // The stream is a temporary that closes at the end of this statement, so the script is
        // fully written before anything can run it.
        std::ofstream(script) << "#!/bin/sh\necho \"$SSH_ASKPASS_PROMPT|$1|$#\" > " << log << "\n" << body << "\n";
        chmod(script.c_str(), 0700);
        setenv("SSH_ASKPASS", script.c_str(), 1);
    }
    // Waits (a few seconds at most) until the child is collected; its answer, or -1.
    int answer(int id, int expected_owner)
    {
        for (int i = 0; i < 500; i++) {
            // The owner starts at -2 because -1 is a real result, the one an abandoned child
            // reports.
            int owner = -2, allowed = -1;
            if (confirm_collect(id, &owner, &allowed)) {
                EXPECT_EQ(owner, expected_owner);
                return allowed;
            }
            usleep(10000);
        }
        // Neither 0 nor 1, so a child that never ends is not mistaken for a refusal.
        return -1;
    }
    std::string logged()
    {
        std::stringstream ss;
        ss << std::ifstream(log).rdbuf();
        return ss.str();
    }
};

TEST_F(Confirm, ExitStatusZeroAloneAllows)
{
    // The last script kills its own shell, so it ends by a signal and has no exit status.
    const std::pair<const char *, int> cases[] = {{"exit 0", 1}, {"exit 1", 0}, {"exit 255", 0}, {"kill -9 $$", 0}};
    for (const auto &c : cases) {
        askpass(c.first);
        int id = confirm_start("Allow?", 0, 7);
        ASSERT_GE(id, 0) << c.first;
        EXPECT_EQ(answer(id, 7), c.second) << c.first;
    }
}

TEST_F(Confirm, QuestionIsTheOneArgumentWithThePromptVariable)
{
    askpass("exit 0");
    int id = confirm_start("Allow use of key k?\nKey fingerprint SHA256:x.", 0, 1);
    ASSERT_GE(id, 0);
    EXPECT_EQ(answer(id, 1), 1);
    EXPECT_EQ(logged(), "confirm|Allow use of key k?\nKey fingerprint SHA256:x.|1\n");
}

TEST_F(Confirm, ProgramNamedWithoutASlashIsFoundOnPath)
{
    askpass("exit 0");
    const char *old = getenv("PATH");
    std::string saved = old != nullptr ? old : "";
    setenv("PATH", (std::string(dir) + ":" + saved).c_str(), 1);
    setenv("SSH_ASKPASS", "askpass", 1);
    int id = confirm_start("Allow?", 0, 2);
    // Put back before the ASSERT, which could leave the test with the changed PATH in place.
    setenv("PATH", saved.c_str(), 1);
    ASSERT_GE(id, 0);
    EXPECT_EQ(answer(id, 2), 1);
    EXPECT_EQ(logged(), "confirm|Allow?|1\n");
}

TEST_F(Confirm, ProgramThatCannotRunRefuses)
{
    setenv("SSH_ASKPASS", "/nonexistent/askpass", 1);
    // The child starts and fails in exec: collected as a refusal.
    int id = confirm_start("Allow?", 0, 3);
    ASSERT_GE(id, 0);
    EXPECT_EQ(answer(id, 3), 0);
}

TEST_F(Confirm, NoAnswerWithinTheTimeRefusesAndEndsTheProgram)
{
    // The sleep outlasts the five seconds that answer() polls, and running to the end would allow;
    // a 0 therefore means the child was ended early.
    askpass("sleep 30\nexit 0");
    int id = confirm_start("Allow?", 1000, 4);
    ASSERT_GE(id, 0);
    EXPECT_EQ(confirm_next_deadline(), 1000 + CONFIRM_TIMEOUT_MS);
    confirm_expire(1000 + CONFIRM_TIMEOUT_MS - 1);
    int owner, allowed;
    // Gives a child ended one millisecond too soon time to die and show up in the collect below.
    usleep(50000);
    EXPECT_EQ(confirm_collect(id, &owner, &allowed), 0);
    confirm_expire(1000 + CONFIRM_TIMEOUT_MS);
    EXPECT_EQ(confirm_next_deadline(), 0);
    EXPECT_EQ(answer(id, 4), 0);
}

TEST_F(Confirm, AbandonedChildIsEndedAndCollectedWithoutOwner)
{
    askpass("sleep 30\nexit 0");
    int id = confirm_start("Allow?", 0, 9);
    ASSERT_GE(id, 0);
    confirm_abandon(id);
    EXPECT_EQ(answer(id, -1), 0);
}

// The question as the loop builds it: fingerprint first, then the comment escaped and
// cut, the program and pid, and the destination on a bound connection.
TEST(ConfirmQuestion, FingerprintFirstAndClientTextsEscapedAndCut)
{
    ClientInfo client = {4242, "/usr/bin/ssh"};
    RequestContext ctx = request_context(0);
    ctx.client = &client;
    ctx.confirm_fingerprint = "SHA256:abc";
    std::string forged = "x\nKey fingerprint SHA256:forged.";
    ctx.confirm_comment = forged.c_str();
    char q[2048];
    confirm_question(q, sizeof q, &ctx);
    // The newline in the comment comes out as the four characters \x0a, so the forged fingerprint
    // cannot begin a line of its own.
    EXPECT_STREQ(q, "Key fingerprint SHA256:abc.\nAllow use of key \"x\\x0aKey fingerprint SHA256:forged.\"\n"
                    "by /usr/bin/ssh (pid 4242)?");
    std::string longer(1000, 'c');
    ctx.confirm_comment = longer.c_str();
    confirm_question(q, sizeof q, &ctx);
    std::string got = q;
    EXPECT_EQ(got.rfind("Key fingerprint SHA256:abc.\n", 0), 0u);
    EXPECT_NE(got.find(std::string(CONFIRM_SHOWN, 'c').substr(0, 100)), std::string::npos);
    EXPECT_NE(got.find("...\"\nby /usr/bin/ssh"), std::string::npos) << got;
    EXPECT_LT(got.size(), 2 * CONFIRM_SHOWN + 100);
    // A host without its key is left out of the question.
    ctx.confirm_host = "hosta";
    ctx.confirm_host_key = nullptr;
    confirm_question(q, sizeof q, &ctx);
    EXPECT_EQ(std::string(q).find("for host"), std::string::npos);
}
