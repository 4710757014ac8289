#pragma once

// Channels carry ordered messages from native code to a page callback. The
// page creates one (`new velmora.Channel(callback)`) and passes it as an
// argument value; the command reads it with read_channel_arg and may send on
// it from any thread, for as long as it likes. The page pulls waiting
// messages through kChannelFetchKey, so a channel works from any frame.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/commands.h"

namespace velmora::host {

class ChannelHub;

class Channel {
 public:
  // Queues `message` for the page; any thread. Messages reach the callback
  // in the order they were sent. A page that has gone drops them silently.
  void send(JsonText message);
  [[nodiscard]] std::uint64_t id() const { return m_id; }

 private:
  friend class ChannelHub;
  Channel(std::weak_ptr<ChannelHub> hub, std::uint64_t id) : m_hub(std::move(hub)), m_id(id) {}
  std::weak_ptr<ChannelHub> m_hub;
  std::uint64_t m_id;
};

// The channels of one web view: messages waiting per channel id, and the
// page's one outstanding fetch per channel. Thread-safe.
class ChannelHub : public std::enable_shared_from_this<ChannelHub> {
 public:
  // Delivers one batch of waiting messages as a JSON array text; called
  // at most once per fetch.
  using Deliver = std::function<void(std::string batch)>;

  // The channel the page named `id`, created by the origin `origin`.
  [[nodiscard]] std::shared_ptr<Channel> open(std::uint64_t id, std::string origin);
  // Hands waiting messages to `deliver` now, or when the next one arrives.
  // Only the origin that made the channel may fetch from it.
  [[nodiscard]] std::expected<void, std::string> fetch(std::uint64_t id, std::string_view origin,
                                                       Deliver deliver);
  // Drops every channel and answers their outstanding fetches with an empty
  // batch (the web view is going away or reloads).
  void close_all();

 private:
  friend class Channel;
  void push(std::uint64_t id, JsonText message);

  struct Queue {
    std::string origin;
    std::deque<std::string> waiting;
    Deliver fetcher;
  };
  std::mutex m_mutex;
  std::map<std::uint64_t, Queue> m_queues;
};

// Reads the channel argument `key` of a call (the page sends it as
// "__velmoraChannel:{id}"). Fails with the bridge's invalid-arguments text.
[[nodiscard]] std::expected<std::shared_ptr<Channel>, std::string> read_channel_arg(
    const CommandContext& context, const nlohmann::json& args, std::string_view key,
    std::string_view command);

}  // namespace velmora::host
