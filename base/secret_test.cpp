/*
 * Checks at compile time that a Secret cannot be copied, and at run time what its buffer holds and
 * what a move leaves in the source.
 */
#include "base/secret.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <utility>

namespace {

using base::Secret;

static_assert(!std::is_copy_constructible_v<Secret> && !std::is_copy_assignable_v<Secret>,
              "a secret is never copied by accident");

TEST(SecretTest, HoldsExactlyItsBytesFollowedByANul) {
  // The explicit length keeps the embedded NUL; from the literal alone the view would end after
  // "pa".
  const Secret secret(std::string_view("pa\0ss", 5));
  EXPECT_EQ(secret.view(), std::string_view("pa\0ss", 5));
  EXPECT_EQ(secret.c_str()[5], '\0');
  const Secret zeros(3);
  EXPECT_EQ(zeros.view(), std::string_view("\0\0\0", 3));
  EXPECT_STREQ(Secret().c_str(), "");
  EXPECT_TRUE(Secret(std::string_view()).empty());
}

TEST(SecretTest, MovingLeavesNothingBehind) {
  Secret first(std::string_view("first"));
  Secret second(std::move(first));
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): what a move leaves is the point
  EXPECT_STREQ(first.c_str(), "");
  EXPECT_EQ(second.view(), "first");
  Secret third(std::string_view("third"));
  // third already owns a buffer, so this takes the path that wipes old bytes before taking over
  // new ones.
  third = std::move(second);
  EXPECT_TRUE(second.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(third.view(), "first");
}

}  // namespace
