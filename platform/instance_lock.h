#pragma once

// A lock that one instance of the program keeps, for as long as it runs, on a
// file in its user's private folder, to tell the user's other instances that
// it holds something on behalf of them all (the backend's other loopback
// address). Only that user can open the file, so a lock seen on it was taken
// by a process of that user. Other instances look without taking it.
//
//   auto file = platform::user_private_folder();   // then / "name.lock"
//   auto lock = platform::hold_instance_lock(path); // the holder
//   auto held = platform::instance_lock_held_elsewhere(path);  // the others

#include <filesystem>
#include <memory>

#include "platform/error.h"

namespace velmora::platform {

// Owns the open, locked file; dropping it releases the lock. Move-only.
class InstanceLock {
 public:
  InstanceLock();
  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  [[nodiscard]] bool held() const { return m_file != nullptr; }
  void release();

  struct File;  // the platform's open file, opaque here

 private:
  friend Result<InstanceLock> hold_instance_lock(const std::filesystem::path& file);
  explicit InstanceLock(std::unique_ptr<File> file);
  std::unique_ptr<File> m_file;
};

// A folder that only this user can write and no one else can open files in:
// POSIX: $XDG_RUNTIME_DIR when it is such a folder of this user, else the
// local application-data folder (created when missing) when it is; Windows:
// the local application-data folder, private by its default access rules.
// Fails, naming the folder, when neither is private.
[[nodiscard]] Result<std::filesystem::path> user_private_folder();

// Takes the lock on `file`, creating it readable and writable by this user
// alone. Fails when the file is not this user's alone, or when another
// process holds the lock. Does not wait (beyond a few milliseconds on
// Windows, where a look by another instance briefly blocks the file).
[[nodiscard]] Result<InstanceLock> hold_instance_lock(const std::filesystem::path& file);

// Whether another process holds the lock on `file` at this moment, without
// taking it. A missing file is not held. Fails when the file is not this
// user's alone: a lock on it would prove nothing. Any thread; does not block.
[[nodiscard]] Result<bool> instance_lock_held_elsewhere(const std::filesystem::path& file);

}  // namespace velmora::platform
