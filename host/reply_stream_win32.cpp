// The body of an answer as the IStream the engine reads: a stream over the
// answer's own bytes, moved in, never copied, with 64-bit sizes and
// positions (SHCreateMemStream copies and takes a 32-bit size, so a large
// reply was held twice and cut at 4 GiB). Read-only; the engine reads it
// from its own threads, so the position is guarded.

#include <algorithm>
#include <mutex>
#include <new>

#include "host/engine_win32.h"

namespace velmora::host {
namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Clones share the bytes, but each stream has its own position and lock.
class ReplyStream final : public ComObject<IStream> {
 public:
  explicit ReplyStream(std::shared_ptr<const std::string> bytes, std::uint64_t position = 0)
      : ComObject(IID_IStream), m_bytes(std::move(bytes)), m_position(position) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // An IStream is an ISequentialStream too.
    if (out != nullptr && iid == IID_ISequentialStream) {
      *out = static_cast<IStream*>(this);
      // COM makes the caller the owner of one reference to whatever is handed out here.
      AddRef();
      return S_OK;
    }
    return ComObject::QueryInterface(iid, out);
  }

  // Near the end a read is cut short: with 10 bytes, position 8 and 4 wanted, it copies 2, moves
  // to 10 and returns S_FALSE.
  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG wanted, ULONG* got) override {
    if (buffer == nullptr)
      return STG_E_INVALIDPOINTER;
    const std::lock_guard lock(m_lock);
    const std::uint64_t size = m_bytes->size();
    // Seek accepts positions past the end, where the unsigned subtraction would wrap to a huge
    // count; such a read yields 0 bytes instead.
    const std::uint64_t left = m_position < size ? size - m_position : 0;
    // Compared in 64 bits, so a remainder above 4 GiB is not truncated; the result never exceeds
    // `wanted`, so it fits a ULONG.
    const auto count = static_cast<ULONG>(std::min<std::uint64_t>(wanted, left));
    std::copy_n(m_bytes->data() + m_position, count, static_cast<char*>(buffer));
    m_position += count;
    if (got != nullptr)
      *got = count;
    return count < wanted ? S_FALSE : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override {
    return STG_E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* at) override {
    const std::lock_guard lock(m_lock);
    // Stays 0 for STREAM_SEEK_SET. With 10 bytes, a move of -4 from the end gives 6.
    std::int64_t base = 0;
    if (origin == STREAM_SEEK_CUR)
      base = static_cast<std::int64_t>(m_position);
    else if (origin == STREAM_SEEK_END)
      base = static_cast<std::int64_t>(m_bytes->size());
    else if (origin != STREAM_SEEK_SET)
      return STG_E_INVALIDFUNCTION;
    const std::int64_t target = base + move.QuadPart;
    // Refused before m_position is written, so a failed seek leaves the position as it was.
    if (target < 0)
      return STG_E_INVALIDFUNCTION;
    m_position = static_cast<std::uint64_t>(target);
    if (at != nullptr)
      at->QuadPart = m_position;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  // Takes no lock itself: Read locks m_lock for each chunk, and std::mutex is not recursive, so
  // holding it here would deadlock. The target's Write therefore runs unlocked.
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                                   ULARGE_INTEGER* written) override {
    if (target == nullptr)
      return STG_E_INVALIDPOINTER;
    std::uint64_t done = 0;
    char chunk[65536];
    while (done < count.QuadPart) {
      ULONG got = 0;
      const auto wanted =
          static_cast<ULONG>(std::min<std::uint64_t>(sizeof chunk, count.QuadPart - done));
      // S_FALSE does not count as FAILED, so a short last chunk is still written, and only an
      // empty read ends the loop. 70000 bytes with a larger `count` go as 65536, then 4464, then a
      // read of 0.
      if (FAILED(Read(chunk, wanted, &got)) || got == 0)
        break;
      ULONG put = 0;
      const HRESULT wrote = target->Write(chunk, got, &put);
      done += put;
      if (FAILED(wrote))
        return wrote;
    }
    if (read != nullptr)
      read->QuadPart = done;
    if (written != nullptr)
      written->QuadPart = done;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    if (stat == nullptr)
      return STG_E_INVALIDPOINTER;
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    // Needs no lock: the string is const and m_bytes is not reassigned after construction.
    stat->cbSize.QuadPart = m_bytes->size();
    stat->grfMode = STGM_READ;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
    if (out == nullptr)
      return STG_E_INVALIDPOINTER;
    // Read and Seek may move the position on another thread while it is copied for the clone.
    const std::lock_guard lock(m_lock);
    *out = new (std::nothrow) ReplyStream(m_bytes, m_position);
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
  }

 private:
  // Shared ownership lets a clone outlive the stream it came from without a second copy of the
  // body.
  std::shared_ptr<const std::string> m_bytes;
  std::mutex m_lock;
  std::uint64_t m_position;
};

#pragma GCC diagnostic pop

}  // namespace

// Null means the stream could not be allocated; respond() then answers with status 500. Nothing
// may be thrown past noexcept, hence the catch-all.
ComPtr<IStream> make_reply_stream(std::string body) noexcept {
  ComPtr<IStream> stream;
  try {
    stream = adopt<IStream>(new ReplyStream(std::make_shared<const std::string>(std::move(body))));
  } catch (...) {
    stream.Reset();  // no memory for the stream's own few bytes
  }
  return stream;
}

}  // namespace velmora::host
