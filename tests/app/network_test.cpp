#include "app/network.h"

#include <gtest/gtest.h>

#include <thread>

namespace halm::network {
namespace {

TEST(NetworkMode, UnsetUntilThePageSpeaksThenLastWriteWins) {
  reset_network_mode_for_tests();
  EXPECT_EQ(network_mode(), std::nullopt);
  const std::pair<const char*, NetworkMode> cases[] = {
      {"llm-local", NetworkMode::LlmLocal}, {"offline", NetworkMode::Offline}, {"online", NetworkMode::Online},
      {"Offline", NetworkMode::Online},     {"LLM-LOCAL", NetworkMode::Online}, {"", NetworkMode::Online},
      {" offline", NetworkMode::Online},    {"offline", NetworkMode::Offline},
  };
  for (const auto& [text, want] : cases) {
    set_network_mode(text);
    EXPECT_EQ(network_mode(), want) << text;
  }
  reset_network_mode_for_tests();
}

TEST(StreamCancel, UnknownIdsAndStreamsWithoutIdCannotBeCancelled) {
  EXPECT_FALSE(stream_cancel("never-registered"));
  EXPECT_EQ(stream_cancel_register(std::nullopt), std::nullopt);
  { auto g = stream_cancel_register(std::string("ended")); }
  EXPECT_FALSE(stream_cancel("ended"));
}

TEST(StreamCancel, CancelBeforeWaitIsNotLostAndPermitsDoNotPileUp) {
  auto g = stream_cancel_register(std::string("s1"));
  ASSERT_TRUE(g);
  EXPECT_TRUE(stream_cancel("s1"));
  EXPECT_TRUE(stream_cancel("s1"));  // the entry stays; a second permit is not added
  EXPECT_TRUE(g->token().wait_for(std::chrono::seconds(0)));
  EXPECT_FALSE(g->token().try_take());
  EXPECT_FALSE(stream_cancel("S1"));  // ids are case-sensitive
}

TEST(StreamCancel, CancelWakesAWaitingStream) {
  auto g = stream_cancel_register(std::string("live"));
  ASSERT_TRUE(g);
  std::thread streaming([&] { g->token().wait(); });
  EXPECT_TRUE(stream_cancel("live"));
  streaming.join();
}

TEST(StreamCancel, ReRegistrationReplacesTheEntry) {
  auto first = stream_cancel_register(std::string("dup"));
  auto second = stream_cancel_register(std::string("dup"));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(stream_cancel("dup"));
  EXPECT_FALSE(first->token().try_take());
  EXPECT_TRUE(second->token().try_take());
  first.reset();  // the first stream ends: the second entry stays
  EXPECT_TRUE(stream_cancel("dup"));
  second.reset();
  EXPECT_FALSE(stream_cancel("dup"));
}

TEST(StreamCancel, MovedGuardUnregistersOnce) {
  auto g = stream_cancel_register(std::string("moved"));
  std::optional<StreamGuard> moved;
  moved.emplace(std::move(*g));
  g.reset();  // the emptied guard must not remove the live entry
  EXPECT_TRUE(stream_cancel("moved"));
  moved.reset();
  EXPECT_FALSE(stream_cancel("moved"));
}

}  // namespace
}  // namespace halm::network
