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

// The native side of one page channel. When the last one of an id is gone
// the page's channel ends: once the waiting messages have been fetched, the
// next fetch gets an empty batch.
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `message` for the page; any thread. Messages reach the callback
  // in the order they were sent. A page that has gone drops them silently,
  // and so does one that lets too much wait (see ChannelLimits).
  void send(JsonText message);
  [[nodiscard]] std::uint64_t id() const { return m_id; }

 private:
  friend class ChannelHub;
  Channel(std::weak_ptr<ChannelHub> hub, std::uint64_t id) : m_hub(std::move(hub)), m_id(id) {}
  std::weak_ptr<ChannelHub> m_hub;
  std::uint64_t m_id;
};

// What one web view may hold, whatever its page does: a page can name
// channels freely (every fetch of an unknown id makes one), and a command can
// send faster than the page fetches.
struct ChannelLimits {
  // Channels open at once; a fetch or command argument naming one more is
  // refused with a text.
  std::size_t channels = 1024;
  // Bytes of message text waiting, over all channels. A message that would
  // pass it is dropped, and the channel's next fetch is refused with a text
  // (the page's channel then ends) and frees what waited.
  std::size_t waiting_bytes = 16u * 1024u * 1024u;
};

// The channels of one web view: messages waiting per channel id, and the
// page's one outstanding fetch per channel. Thread-safe.
class ChannelHub : public std::enable_shared_from_this<ChannelHub> {
 public:
  explicit ChannelHub(ChannelLimits limits = {}) : m_limits(limits) {}

  // Delivers one batch of waiting messages as a JSON array text; called
  // at most once per fetch.
  using Deliver = std::function<void(std::string batch)>;

  // The channel the page named `id`, created by the origin `origin`. Fails
  // with the text for the page when the id belongs to another origin or the
  // web view holds as many channels as it may.
  [[nodiscard]] std::expected<std::shared_ptr<Channel>, std::string> open(std::uint64_t id,
                                                                          std::string origin);
  // Hands waiting messages to `deliver` now, or when the next one arrives.
  // Only the origin that made the channel may fetch from it.
  [[nodiscard]] std::expected<void, std::string> fetch(std::uint64_t id, std::string_view origin,
                                                       Deliver deliver);
  // Channels held now, and bytes waiting in them.
  [[nodiscard]] std::size_t channel_count();
  [[nodiscard]] std::size_t waiting_bytes();
  // Drops every channel and answers their outstanding fetches with an empty
  // batch (the web view is going away or reloads).
  void close_all();

 private:
  friend class Channel;
  void push(std::uint64_t id, JsonText message);
  void release(std::uint64_t id);
  [[nodiscard]] std::string too_many() const;

  struct Queue {
    std::string origin;
    std::deque<std::string> waiting;
    std::size_t bytes = 0;
    Deliver fetcher;
    std::size_t senders = 0;  // live Channel objects of this id
    bool opened = false;      // a command has taken it as an argument
    bool overflowed = false;  // a message was dropped for lack of room
  };
  const ChannelLimits m_limits;
  std::mutex m_mutex;
  std::map<std::uint64_t, Queue> m_queues;
  std::size_t m_waiting_bytes = 0;
};

// Reads the channel argument `key` of a call (the page sends it as
// "__velmoraChannel:{id}"). Fails with the bridge's invalid-arguments text.
[[nodiscard]] std::expected<std::shared_ptr<Channel>, std::string> read_channel_arg(
    const CommandContext& context, const nlohmann::json& args, std::string_view key,
    std::string_view command);

}  // namespace velmora::host
