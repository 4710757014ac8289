#include "host/channel.h"

#include <charconv>

#include <fmt/format.h>

#include "host/command_args.h"

namespace velmora::host {
namespace {

constexpr std::string_view kChannelPrefix = "__velmoraChannel:";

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

void Channel::send(JsonText message) {
  if (auto hub = m_hub.lock())
    hub->push(m_id, std::move(message));
}

std::shared_ptr<Channel> ChannelHub::open(std::uint64_t id, std::string origin) {
  std::lock_guard lock(m_mutex);
  auto [it, created] = m_queues.try_emplace(id);
  if (created) {
    it->second.origin = std::move(origin);
  } else if (it->second.origin != origin) {
    return nullptr;
  }
  return std::shared_ptr<Channel>(new Channel(weak_from_this(), id));
}

std::expected<void, std::string> ChannelHub::fetch(std::uint64_t id, std::string_view origin,
                                                   Deliver deliver) {
  std::string batch;
  {
    std::lock_guard lock(m_mutex);
    // The page starts fetching as soon as it has sent the channel, which may
    // be before the command has read its arguments: the queue waits for it.
    auto [it, created] = m_queues.try_emplace(id);
    Queue& queue = it->second;
    if (created)
      queue.origin = std::string(origin);
    else if (queue.origin != origin)
      return std::unexpected(fmt::format("channel {} belongs to another page", id));
    if (queue.fetcher)
      return std::unexpected(fmt::format("channel {} is already being fetched", id));
    if (queue.waiting.empty()) {
      queue.fetcher = std::move(deliver);
      return {};
    }
    batch = batch_text(queue.waiting);
  }
  deliver(std::move(batch));
  return {};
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
    queue.waiting.push_back(std::move(message.text));
    if (!queue.fetcher)
      return;
    fetcher = std::move(queue.fetcher);
    queue.fetcher = nullptr;
    batch = batch_text(queue.waiting);
  }
  fetcher(std::move(batch));
}

void ChannelHub::close_all() {
  std::map<std::uint64_t, Queue> closed;
  {
    std::lock_guard lock(m_mutex);
    closed.swap(m_queues);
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
  const auto [end, error] = std::from_chars(first, last, id);
  if (error != std::errc{} || end != last || first == last)
    return invalid(fmt::format("invalid channel reference {}", *text));
  if (!context.channels)
    return invalid("this caller has no channels");
  auto channel = context.channels->open(id, context.origin);
  if (!channel)
    return invalid(fmt::format("channel {} belongs to another page", id));
  return channel;
}

}  // namespace velmora::host
