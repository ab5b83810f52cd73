// The lock: passphrase hash, constant-time judgement and the back-off schedule of
// wrong unlocks, on a fake clock (times are plain numbers handed in).
#include "lock.h"

#include <gtest/gtest.h>

#include <string>

static const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

class Lock : public testing::Test
{
  protected:
    LockState lock{};
    void TearDown() override
    {
        lock_wipe(&lock);
    }
    int engage(const std::string &p)
    {
        return lock_engage(&lock, bytes(p), static_cast<uint32_t>(p.size()));
    }
    int release(const std::string &p, int64_t now)
    {
        return lock_release(&lock, bytes(p), static_cast<uint32_t>(p.size()), now);
    }
};

TEST(LockDelay, DoublesFromATenthOfASecondUpToTenSeconds)
{
    const std::pair<uint32_t, int64_t> cases[] = {
        {1, 100}, {2, 200}, {3, 400}, {4, 800}, {5, 1600}, {6, 3200}, {7, 6400}, {8, 10000}, {9, 10000}, {1000, 10000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lock_delay_ms(c.first), c.second) << c.first;
}

TEST_F(Lock, KeepsOnlyASaltedHash)
{
    std::string pass = "correct horse";
    ASSERT_EQ(engage(pass), 1);
    EXPECT_TRUE(lock.locked);
    std::string stored(reinterpret_cast<char *>(lock.hash), LOCK_HASH_LEN);
    EXPECT_EQ(stored.find(pass), std::string::npos);
    // A second lock fails and changes nothing.
    EXPECT_EQ(engage("other"), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(lock.hash), LOCK_HASH_LEN), stored);
    // The same passphrase locked again gets another salt and so another hash.
    ASSERT_EQ(release(pass, 0), 1);
    ASSERT_EQ(engage(pass), 1);
    EXPECT_NE(std::string(reinterpret_cast<char *>(lock.hash), LOCK_HASH_LEN), stored);
}

TEST_F(Lock, UnlockWhenNotLockedFails)
{
    EXPECT_EQ(release("x", 0), 0);
    EXPECT_EQ(lock.failures, 0u);
    EXPECT_EQ(lock_unlock_wait(&lock, 0), 0);
}

TEST_F(Lock, RightPassphraseUnlocksAndWipes)
{
    ASSERT_EQ(engage("pw"), 1);
    EXPECT_EQ(release("pw", 5), 1);
    EXPECT_FALSE(lock.locked);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(lock.hash), LOCK_HASH_LEN), std::string(LOCK_HASH_LEN, '\0'));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(lock.salt), LOCK_SALT_LEN), std::string(LOCK_SALT_LEN, '\0'));
}

TEST_F(Lock, EmptyPassphraseAndPrefixesAreDistinct)
{
    ASSERT_EQ(engage(""), 1);
    EXPECT_EQ(release("a", 0), 0);
    EXPECT_EQ(release("", 1000), 1);
    ASSERT_EQ(engage("abc"), 1);
    EXPECT_EQ(release("ab", 0), 0);
    EXPECT_EQ(release("abcd", 1000), 0);
    EXPECT_EQ(release("abc", 5000), 1);
}

TEST_F(Lock, WrongPassphrasesGrowTheDelayWhichASuccessResets)
{
    ASSERT_EQ(engage("pw"), 1);
    int64_t now = 1000;
    int64_t expected[] = {100, 200, 400, 800, 1600, 3200, 6400, 10000, 10000};
    for (int64_t delay : expected) {
        ASSERT_EQ(release("wrong", now), 0);
        // The next attempt may not be judged before the delay has passed.
        EXPECT_EQ(lock_unlock_wait(&lock, now), now + delay);
        EXPECT_EQ(lock_unlock_wait(&lock, now + delay - 1), now + delay);
        EXPECT_EQ(lock_unlock_wait(&lock, now + delay), 0);
        now += delay;
    }
    EXPECT_TRUE(lock.locked);
    ASSERT_EQ(release("pw", now), 1);
    EXPECT_EQ(lock.failures, 0u);
    EXPECT_EQ(lock_unlock_wait(&lock, now), 0);
    // After the reset the first wrong one costs a tenth of a second again.
    ASSERT_EQ(engage("pw"), 1);
    ASSERT_EQ(release("bad", now), 0);
    EXPECT_EQ(lock_unlock_wait(&lock, now), now + 100);
}
