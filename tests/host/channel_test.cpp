// A web view's channels without a window: the limits a page cannot pass, and
// how a channel ends when the native side lets it go.

#include "host/channel.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace velmora::host {
namespace {

constexpr std::string_view kPage = "http://localhost:3780";

// Bytes the allocator has handed out and not had back: the C library's own
// count, free of the noise of resident pages.
std::size_t heap_in_use() {
  return ::mallinfo2().uordblks;
}

// Collects what one fetch delivers.
struct Fetched {
  std::optional<std::string> batch;
  ChannelHub::Deliver deliver() {
    return [this](std::string b) { batch = std::move(b); };
  }
};

CommandContext context_for(const std::shared_ptr<ChannelHub>& hub) {
  CommandContext context;
  context.origin = std::string(kPage);
  context.channels = hub;
  return context;
}

std::expected<std::shared_ptr<Channel>, std::string> channel_arg(
    const std::shared_ptr<ChannelHub>& hub, std::uint64_t id) {
  const nlohmann::json args = {{"onEvent", "__velmoraChannel:" + std::to_string(id)}};
  return read_channel_arg(context_for(hub), args, "onEvent", "download");
}

TEST(ChannelLimits, ChannelsPerWebViewAreCountedWhoeverNamesThem) {
  struct Case {
    const char* what;
    bool by_fetch;  // the page names the channel (fetch) or a command takes it (argument)
  };
  for (const Case c : {Case{"page fetches", true}, Case{"command arguments", false}}) {
    SCOPED_TRACE(c.what);
    auto hub = std::make_shared<ChannelHub>(ChannelLimits{.channels = 3, .waiting_bytes = 64});
    std::vector<Fetched> fetched(4);
    std::vector<std::shared_ptr<Channel>> held;
    const auto name = [&](std::uint64_t id) -> std::expected<void, std::string> {
      if (c.by_fetch)
        return hub->fetch(id, kPage, fetched[id].deliver());
      auto channel = channel_arg(hub, id);
      if (!channel.has_value())
        return std::unexpected(channel.error());
      held.push_back(*channel);
      return {};
    };
    for (std::uint64_t id = 0; id < 3; ++id) EXPECT_TRUE(name(id).has_value()) << id;
    const auto refused = name(3);
    ASSERT_FALSE(refused.has_value());
    const std::string text = "too many channels on this page: at most 3 may be open at once";
    EXPECT_EQ(refused.error(),
              c.by_fetch ? text : "invalid args `onEvent` for command `download`: " + text);
    EXPECT_EQ(hub->channel_count(), 3u);
    // A channel already held is not a new one.
    EXPECT_TRUE(c.by_fetch ? hub->fetch(0, kPage, fetched[0].deliver()).error().find("already") !=
                                 std::string::npos
                           : channel_arg(hub, 0).has_value());
    // A new page starts with none.
    hub->close_all();
    EXPECT_EQ(hub->channel_count(), 0u);
    EXPECT_TRUE(name(3).has_value());
  }
}

TEST(ChannelLimits, MessagesNobodyFetchesAreBoundedAndTheChannelIsToldOnce) {
  auto hub = std::make_shared<ChannelHub>(ChannelLimits{.channels = 8, .waiting_bytes = 10});
  auto flooded = channel_arg(hub, 1);
  auto other = channel_arg(hub, 2);
  ASSERT_TRUE(flooded.has_value() && other.has_value());

  for (int i = 0; i < 1000; ++i) (*flooded)->send(JsonText{"\"abc\""});  // 5 bytes each
  EXPECT_EQ(hub->waiting_bytes(), 10u);
  // Room is shared by the web view: the other channel finds none either.
  (*other)->send(JsonText{"1"});
  EXPECT_EQ(hub->waiting_bytes(), 10u);

  Fetched first;
  const auto refused = hub->fetch(1, kPage, first.deliver());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "channel 1 was closed: its messages waited unfetched beyond 10 bytes");
  EXPECT_FALSE(first.batch);
  EXPECT_EQ(hub->waiting_bytes(), 0u);

  // The other channel lost its message too, and says so; then there is room.
  EXPECT_FALSE(hub->fetch(2, kPage, Fetched{}.deliver()).has_value());
  auto fresh = channel_arg(hub, 3);
  ASSERT_TRUE(fresh.has_value());
  (*fresh)->send(JsonText{"[1,2]"});
  Fetched third;
  ASSERT_TRUE(hub->fetch(3, kPage, third.deliver()).has_value());
  EXPECT_EQ(third.batch, "[[1,2]]");
}

TEST(ChannelLimits, MessagesToAWaitingFetchNeverQueue) {
  auto hub = std::make_shared<ChannelHub>(ChannelLimits{.channels = 2, .waiting_bytes = 4});
  auto channel = channel_arg(hub, 7);
  ASSERT_TRUE(channel.has_value());
  for (int i = 0; i < 100; ++i) {
    Fetched fetched;
    ASSERT_TRUE(hub->fetch(7, kPage, fetched.deliver()).has_value());
    (*channel)->send(JsonText{"\"more than four bytes\""});
    ASSERT_EQ(fetched.batch, "[\"more than four bytes\"]") << i;
  }
  EXPECT_EQ(hub->waiting_bytes(), 0u);
}

TEST(ChannelEnd, TheLastNativeHolderEndsThePagesChannelAfterItsMessages) {
  auto hub = std::make_shared<ChannelHub>();
  // The page fetches before the command has taken the channel: it waits.
  Fetched early;
  ASSERT_TRUE(hub->fetch(5, kPage, early.deliver()).has_value());
  auto channel = channel_arg(hub, 5);
  ASSERT_TRUE(channel.has_value());
  EXPECT_FALSE(early.batch);
  (*channel)->send(JsonText{"1"});
  EXPECT_EQ(early.batch, "[1]");

  // Sent, then let go before the page fetched again: the message still
  // arrives, and only the fetch after it hears the end.
  (*channel)->send(JsonText{"2"});
  channel->reset();
  Fetched second;
  ASSERT_TRUE(hub->fetch(5, kPage, second.deliver()).has_value());
  EXPECT_EQ(second.batch, "[2]");
  Fetched last;
  ASSERT_TRUE(hub->fetch(5, kPage, last.deliver()).has_value());
  EXPECT_EQ(last.batch, "[]");
  EXPECT_EQ(hub->channel_count(), 0u);

  // Let go while the page waits: the waiting fetch hears the end at once.
  auto listener = channel_arg(hub, 6);
  ASSERT_TRUE(listener.has_value());
  Fetched waiting;
  ASSERT_TRUE(hub->fetch(6, kPage, waiting.deliver()).has_value());
  listener->reset();
  EXPECT_EQ(waiting.batch, "[]");
  EXPECT_EQ(hub->channel_count(), 0u);
}

// What a page can do with a loop: every fetch names a new channel and stays
// open. The web view holds no more than its limit, whatever the count, and
// the heap it keeps stays put: unbounded, each of these fetches kept a
// queue and its waiting answer (hundreds of MiB for the million).
TEST(ChannelLimits, AFloodOfFetchesHoldsNoMoreThanTheLimit) {
  constexpr std::uint64_t kFetches = 1'000'000;
  auto hub = std::make_shared<ChannelHub>();
  const std::size_t heap_before = heap_in_use();
  std::size_t refused = 0;
  for (std::uint64_t id = 0; id < kFetches; ++id) {
    // Each waiting answer carries a page-sized request, as the bridge's do.
    if (!hub->fetch(id, kPage, [request = std::string(256, 'r')](std::string) {}).has_value())
      ++refused;
  }
  EXPECT_EQ(hub->channel_count(), ChannelLimits{}.channels);
  EXPECT_EQ(refused, kFetches - ChannelLimits{}.channels);
  const std::size_t heap_after = heap_in_use();
  EXPECT_LT(heap_after - std::min(heap_before, heap_after), std::size_t{8} << 20)
      << heap_before << " -> " << heap_after << " bytes";
}

}  // namespace
}  // namespace velmora::host
