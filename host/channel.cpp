/*
 * Passes messages from native senders to a page that asks for them, one queue per channel id. A
 * Channel holds only a weak link to its hub and forwards sends and its own end to it; the hub
 * either hands a message to the fetch already waiting or stores it for the next one. A queue comes
 * into being at whichever comes first, the page's fetch or the command's open. One mutex guards
 * the queues and the byte total, and callbacks run after it is let go, so they may call the hub
 * again.
 */
#include "host/channel.h"

#include <charconv>

#include <fmt/format.h>

#include "host/command_args.h"

namespace velmora::host {
namespace {

constexpr std::string_view kChannelPrefix = "__velmoraChannel:";

// Messages are already JSON, so they are joined unquoted: 1 and {"a":2} become [1,{"a":2}]. The
// queue is left empty, but the byte counts are the caller's to adjust.
std::string batch_text(std::deque<std::string>& waiting) {
  std::string batch = "[";
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    if (i != 0)
      batch += ',';
    batch += waiting[i];
  }
  batch += ']';
  waiting.clear();
  return batch;
}

}  // namespace

// The hub may be gone first; then there is no queue left to release.
Channel::~Channel() {
  if (auto hub = m_hub.lock())
    hub->release(m_id);
}

void Channel::send(JsonText message) {
  if (auto hub = m_hub.lock())
    hub->push(m_id, std::move(message));
}

std::string ChannelHub::too_many() const {
  return fmt::format("too many channels on this page: at most {} may be open at once",
                     m_limits.channels);
}

std::expected<std::shared_ptr<Channel>, std::string> ChannelHub::open(std::uint64_t id,
                                                                      std::string origin) {
  std::lock_guard lock(m_mutex);
  auto found = m_queues.find(id);
  if (found == m_queues.end()) {
    // Checked before inserting, so a refused id leaves no queue behind; ids already known are let
    // in even at the limit.
    if (m_queues.size() >= m_limits.channels)
      return std::unexpected(too_many());
    found = m_queues.try_emplace(id).first;
    found->second.origin = std::move(origin);
  } else if (found->second.origin != origin) {
    return std::unexpected(fmt::format("channel {} belongs to another page", id));
  }
  // `opened` stays set once the senders are gone. It tells a channel that has ended from one no
  // command has taken yet, as both have zero senders.
  found->second.opened = true;
  ++found->second.senders;
  // The constructor is private to Channel and its friend, which std::make_shared is not, hence the
  // plain new.
  return std::shared_ptr<Channel>(new Channel(weak_from_this(), id));
}

std::expected<void, std::string> ChannelHub::fetch(std::uint64_t id, std::string_view origin,
                                                   Deliver deliver) {
  std::string batch;
  {
    std::lock_guard lock(m_mutex);
    // The page starts fetching as soon as it has sent the channel, which may
    // be before the command has read its arguments: the queue waits for it.
    auto found = m_queues.find(id);
    if (found == m_queues.end()) {
      if (m_queues.size() >= m_limits.channels)
        return std::unexpected(too_many());
      found = m_queues.try_emplace(id).first;
      found->second.origin = std::string(origin);
    } else if (found->second.origin != origin) {
      return std::unexpected(fmt::format("channel {} belongs to another page", id));
    }
    Queue& queue = found->second;
    if (queue.fetcher)
      return std::unexpected(fmt::format("channel {} is already being fetched", id));
    // The queue goes with its bytes, which gives the room back to the other channels; later sends
    // to this id find no queue and are dropped.
    if (queue.overflowed) {
      m_waiting_bytes -= queue.bytes;
      m_queues.erase(found);
      return std::unexpected(
          fmt::format("channel {} was closed: its messages waited unfetched beyond {} bytes", id,
                      m_limits.waiting_bytes));
    }
    const bool ended = queue.opened && queue.senders == 0;
    // A fetcher is stored only while nothing waits, so push can answer it with the new message
    // alone and keep the order.
    if (queue.waiting.empty() && !ended) {
      queue.fetcher = std::move(deliver);
      return {};
    }
    // What waited goes first; an ended channel's next fetch gets "[]".
    m_waiting_bytes -= queue.bytes;
    queue.bytes = 0;
    batch = batch_text(queue.waiting);
    // Only an ended channel gets here with nothing waiting. If two messages waited at the end,
    // this fetch delivers both and keeps the queue, and the next one gets "[]" and removes it.
    if (batch == "[]")
      m_queues.erase(found);
  }
  deliver(std::move(batch));
  return {};
}

std::size_t ChannelHub::channel_count() {
  std::lock_guard lock(m_mutex);
  return m_queues.size();
}

std::size_t ChannelHub::waiting_bytes() {
  std::lock_guard lock(m_mutex);
  return m_waiting_bytes;
}

void ChannelHub::push(std::uint64_t id, JsonText message) {
  Deliver fetcher;
  std::string batch;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_queues.find(id);
    if (it == m_queues.end())
      return;  // closed: the page has gone
    Queue& queue = it->second;
    // The fetcher is taken out under the lock, so two threads sending at once cannot both answer
    // the same fetch.
    if (queue.fetcher) {
      fetcher = std::move(queue.fetcher);
      queue.fetcher = nullptr;
      // A message handed straight over is never counted as waiting, so the byte limit does not
      // apply to it.
      batch = "[" + message.text + "]";
    } else if (queue.overflowed || message.text.size() > m_limits.waiting_bytes - m_waiting_bytes) {
      // The total never exceeds the limit, so the subtraction above cannot wrap. With 100 bytes
      // allowed and 90 waiting, 10 more fit and 11 do not. After one drop all later messages are
      // dropped too, so the page never gets a sequence with a gap.
      queue.overflowed = true;
      return;
    } else {
      queue.bytes += message.text.size();
      m_waiting_bytes += message.text.size();
      queue.waiting.push_back(std::move(message.text));
      return;
    }
  }
  fetcher(std::move(batch));
}

void ChannelHub::release(std::uint64_t id) {
  Deliver fetcher;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_queues.find(id);
    // Without a waiting fetch the queue stays, so that what was sent can still be collected.
    if (it == m_queues.end() || --it->second.senders != 0)
      return;
    // Nothing more can come: a page waiting on it hears the end now.
    if (!it->second.fetcher)
      return;
    fetcher = std::move(it->second.fetcher);
    m_queues.erase(it);
  }
  fetcher("[]");
}

void ChannelHub::close_all() {
  std::map<std::uint64_t, Queue> closed;
  {
    std::lock_guard lock(m_mutex);
    // Swapping the map out lets the callbacks run without the lock.
    closed.swap(m_queues);
    m_waiting_bytes = 0;
  }
  for (auto& [id, queue] : closed) {
    if (queue.fetcher)
      queue.fetcher("[]");
  }
}

std::expected<std::shared_ptr<Channel>, std::string> read_channel_arg(const CommandContext& context,
                                                                      const nlohmann::json& args,
                                                                      std::string_view key,
                                                                      std::string_view command) {
  const auto invalid = [&](std::string_view reason) {
    return std::unexpected(invalid_args_text(key, command, reason));
  };
  auto text = CommandArgs(command, args).required_string(key);
  if (!text)
    return std::unexpected(text.error());
  if (!text->starts_with(kChannelPrefix))
    return invalid("expected a channel (velmora.Channel)");
  std::uint64_t id = 0;
  const char* first = text->data() + kChannelPrefix.size();
  const char* last = text->data() + text->size();
  // The whole rest must be a number: "__velmoraChannel:42" gives 42, while "42x", "-1", nothing at
  // all or a value beyond 64 bits is refused.
  const auto [end, error] = std::from_chars(first, last, id);
  if (error != std::errc{} || end != last || first == last)
    return invalid(fmt::format("invalid channel reference {}", *text));
  if (!context.channels)
    return invalid("this caller has no channels");
  auto channel = context.channels->open(id, context.origin);
  if (!channel.has_value())
    return invalid(channel.error());
  return std::move(*channel);
}

}  // namespace velmora::host
