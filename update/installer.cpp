/*
 * Turns the bytes of a downloaded package into a running installer. The leading bytes decide the
 * package kind, a fresh folder receives the file or the unpacked archive, and the resulting path
 * and kind select the command to start. Cancellation is looked at before any work and again at the
 * moment of starting. The clean-up hook runs only once the installer is on disk, and a failure
 * after it, other than cancellation, brings the windows back.
 */
#include "update/installer.h"

#include <sodium.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "platform/file.h"
#include "platform/installer_launch.h"
#include "platform/temp_files.h"
#include "update/installer_args.h"
#include "update/log_target.h"

namespace velmora::update {

namespace {

constexpr std::string_view kInvalidFormat = "invalid updater binary format";
constexpr std::string_view kNotInArchive = "binary for the current target not found in the archive";

// Input shorter than the prefix is simply no match. The cast matters for bytes from 0x80 up, which
// a signed char would hold as negative values that never equal the expected ones.
bool starts_with_bytes(std::string_view bytes, std::initializer_list<unsigned char> prefix) {
  if (bytes.size() < prefix.size())
    return false;
  std::size_t i = 0;
  for (unsigned char expected : prefix) {
    if (static_cast<unsigned char>(bytes[i++]) != expected)
      return false;
  }
  return true;
}

// Archive names and our own are UTF-8; Windows would read a narrow string in
// the ANSI code page.
std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The entry's place below the extraction folder, or nothing when its name
// could reach outside it: on Windows a backslash separates folders and "C:"
// names a drive, so both are refused wherever the archive is extracted.
std::optional<std::filesystem::path> entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find_first_of("\\:") != std::string_view::npos) {
    return std::nullopt;
  }
  std::filesystem::path relative;
  std::size_t start = 0;
  // Splits at each '/', dropping empty and "." parts, so "a/./b//" becomes a/b. The bound includes
  // name.size() because a trailing slash leaves one last empty part to pass over.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos)
      end = name.size();
    const std::string_view part = name.substr(start, end - start);
    // Refused wherever it stands, even in "a/../b", which would stay inside; no part ever has to
    // be resolved against an earlier one.
    if (part == "..")
      return std::nullopt;
    if (!part.empty() && part != ".")
      relative /= utf8_path(part);
    start = end + 1;
  }
  // Empty for a name such as "./"; extract_archive takes that as the extraction folder itself.
  return relative;
}

// Discarding closes the archive without writing anything back, and releases the source it owns.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

// The archive reads from the caller's bytes without copying them (the 0 tells libzip not to free
// them), so they must outlive the returned handle.
Result<ZipArchive> open_archive(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    // The message is copied into a string first, because zip_error_fini may free the text it
    // points to.
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(std::move(message));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // The archive takes over the source only when opening succeeds; after a failure it is still
    // ours to free.
    zip_source_free(source);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(std::move(message));
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

Result<std::string> read_entry(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0)
    return fail(zip_strerror(archive));
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file)
    return fail(zip_strerror(archive));
  std::string content;
  // The declared size is the archive's claim: believed for the reservation
  // only up to a modest amount, beyond which the text grows with the data.
  constexpr zip_uint64_t kMaxReservation = zip_uint64_t{16} << 20;
  // An entry that declares 4 GiB reserves 16 MiB, one that declares 1 MiB reserves just that. If
  // the size is not marked valid, nothing is reserved.
  if ((stat.valid & ZIP_STAT_SIZE) != 0)
    content.reserve(static_cast<std::size_t>(std::min(stat.size, kMaxReservation)));
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    // Zero marks the end of the entry and a negative count an error, in which case the part
    // already read is dropped.
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0)
      return fail(zip_file_strerror(file.get()));
    if (n == 0)
      break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return content;
}

// randombytes_uniform gives each index from 0 to 61 the same chance, which a plain remainder of a
// random number would not. sodium_init must have succeeded first; create_update_folder sees to
// that.
char random_name_character() {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
}

}  // namespace

// Judges by the first bytes alone, never by a file name, so a match does not mean the rest is well
// formed. Too short and unknown input give the same error.
Result<PackageKind> detect_package_kind(std::string_view bytes) {
  if (bytes.size() < 2)
    return fail(std::string(kInvalidFormat));
  if (starts_with_bytes(bytes, {'P', 'K', 0x03, 0x04}) ||
      starts_with_bytes(bytes, {'P', 'K', 0x05, 0x06}) ||
      starts_with_bytes(bytes, {'P', 'K', 0x07, 0x08}) ||
      starts_with_bytes(bytes, {'P', 'K', '0', '0', 'P', 'K', 0x03, 0x04})) {
    return PackageKind::Zip;
  }
  if (starts_with_bytes(bytes, {'M', 'Z'}))
    return PackageKind::Nsis;
  if (starts_with_bytes(bytes, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}))
    return PackageKind::Msi;
  return fail(std::string(kInvalidFormat));
}

// For product "App" and version "1.2.0" the folder is named like "App-1.2.0-updater-k3Zq9B". Both
// texts become part of a path below parent.
Result<std::filesystem::path> create_update_folder(const std::filesystem::path& parent,
                                                   std::string_view product,
                                                   std::string_view version) {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure and
  // repeated updates are fine.
  if (sodium_init() < 0)
    return fail("the random source could not be initialised");
  // Six characters from 62 leave a clash only with a folder someone placed
  // there; a few draws settle it, and a parent that answers "exists" to every
  // name cannot keep us looping.
  constexpr int kAttempts = 64;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = fmt::format("{}-{}-updater-", product, version);
    for (int i = 0; i < 6; ++i) name += random_name_character();
    const std::filesystem::path folder = parent / utf8_path(name);
    // An error ends the search at once, while a false value means the name was not ours to take
    // and leads to another draw.
    auto created = platform::create_private_directory(folder);
    if (!created.has_value())
      return fail(created.error());
    if (*created)
      return folder;
  }
  return fail(fmt::format("no free folder name for the update in {}", parent.string()));
}

// Works in two passes: every entry name is checked before the first write, so one bad name leaves
// the folder untouched. A later read or write error stops the work, and what was already extracted
// stays.
Result<void> extract_archive(std::string_view bytes, const std::filesystem::path& folder) {
  auto archive = open_archive(bytes);
  if (!archive.has_value())
    return fail(archive.error());
  zip_t* zip = archive->get();
  const zip_int64_t count = zip_get_num_entries(zip, 0);

  struct Entry {
    zip_uint64_t index;
    std::filesystem::path relative;
    bool is_folder;
  };
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(zip, index, 0);
    if (raw == nullptr)
      return fail(zip_strerror(zip));
    const std::string_view name = raw;
    auto relative = entry_path(name);
    if (!relative.has_value()) {
      return fail(
          fmt::format("invalid archive entry `{}`: its path leads outside the folder "
                      "the archive is extracted to",
                      name));
    }
    // The trailing slash that marks a folder is lost in the relative path, so it is recorded here
    // from the raw name.
    entries.push_back({index, std::move(*relative), name.ends_with('/')});
  }

  for (const Entry& entry : entries) {
    const std::filesystem::path target = folder / entry.relative;
    if (entry.is_folder || entry.relative.empty()) {
      if (auto made = platform::create_directories(target); !made.has_value())
        return fail(made.error());
      continue;
    }
    // An archive may list "a/b.exe" without an entry for "a/", so the parent is made for each
    // file.
    if (auto made = platform::create_directories(target.parent_path()); !made.has_value())
      return fail(made.error());
    auto content = read_entry(zip, entry.index);
    if (!content.has_value())
      return fail(content.error());
    if (auto written = platform::write_new_file(target, *content); !written.has_value())
      return fail(written.error());
  }
  return {};
}

// Looks at the folder's top level only and returns the first entry ending in .exe or .msi,
// compared exactly. Directory order is unspecified, so if both are present either may be chosen.
Result<FoundInstaller> find_installer(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error)
    return fail(Error::from_os(error.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error)
      return fail(Error::from_os(error.value()));
    const std::filesystem::path extension = it->path().extension();
    if (extension == ".exe")
      return FoundInstaller{it->path(), PackageKind::Nsis};
    if (extension == ".msi")
      return FoundInstaller{it->path(), PackageKind::Msi};
  }
  // A failed increment turns the iterator into the end iterator and stops the loop as if all had
  // been read. Without this check a read error would be reported as a missing installer.
  if (error)
    return fail(Error::from_os(error.value()));
  return fail(std::string(kNotInArchive));
}

namespace {

// The file written for the installer (for a ZIP, the one extracted file that
// decided), and what kind it is.
struct Prepared {
  std::filesystem::path installer;
  // Nsis or Msi, not Zip: for an archive this is the kind of the file found inside.
  // install_update_in relies on it when it treats whatever is not Msi as Nsis.
  PackageKind kind;
};

// The kind is settled before the folder is made, so an unrecognised package leaves nothing on
// disk.
Result<Prepared> write_installer(const std::filesystem::path& temp_root, std::string_view package,
                                 const PendingUpdate& update) {
  auto kind = detect_package_kind(package);
  if (!kind.has_value())
    return fail(kind.error());
  auto folder = create_update_folder(temp_root, update.product_name, update.version);
  if (!folder.has_value())
    return fail(folder.error());
  if (*kind == PackageKind::Zip) {
    if (auto extracted = extract_archive(package, *folder); !extracted.has_value())
      return fail(extracted.error());
    auto found = find_installer(*folder);
    if (!found.has_value())
      return fail(found.error());
    return Prepared{std::move(found->path), found->kind};
  }
  // Zip has returned above, leaving two kinds; an Msi package gives a name like
  // "App-1.2.0-installer.msi".
  const std::string_view extension = *kind == PackageKind::Msi ? ".msi" : ".exe";
  const std::filesystem::path file =
      *folder /
      utf8_path(fmt::format("{}-{}-installer{}", update.product_name, update.version, extension));
  if (auto written = platform::write_new_file(file, package); !written.has_value())
    return fail(written.error());
  return Prepared{file, *kind};
}

// The reverse of utf8_path. The command's program text is turned back into a path with utf8_path
// later, so both directions must use UTF-8.
std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

Result<void> install_update_in(const std::filesystem::path& temp_root, std::string_view package,
                               const PendingUpdate& update, const InstallHooks& hooks) {
  // Without a cancel object the run counts as never cancelled.
  const auto ending = [&hooks] { return hooks.cancel && hooks.cancel->cancelled(); };
  if (ending())
    return fail(std::string(kCancelledText));
  auto prepared = write_installer(temp_root, package, update);
  if (!prepared.has_value())
    return fail(prepared.error());

  // Comes after the package is written, so that a bad package or a full disk is reported while the
  // program is still untouched.
  VLOG_DEBUG(kLogTarget, "running the pre-exit clean-up before the installer starts");
  if (hooks.cleanup_before_exit)
    hooks.cleanup_before_exit();

  // Drops argv[0], the program itself: {"app", "--quiet"} becomes {"--quiet"}. An empty argv needs
  // its own case, as begin() + 1 would step past the end.
  const std::vector<std::string> own_arguments =
      update.argv.empty() ? std::vector<std::string>{}
                          : std::vector<std::string>(update.argv.begin() + 1, update.argv.end());
  InstallerInputs inputs;
  inputs.mode = update.settings.windows.has_value() ? update.settings.windows->install_mode
                                                    : InstallMode::Passive;
  inputs.restart_after_install = update.restart_after_install;
  inputs.own_arguments = own_arguments;
  inputs.installer_arguments = update.installer_args;
  const InstallerCommand command =
      prepared->kind == PackageKind::Msi
          ? msi_command(path_text(prepared->installer), platform::system_root(), inputs)
          : nsis_command(path_text(prepared->installer), inputs);
  VLOG_DEBUG(kLogTarget, "starting the installer {} {}", command.program, command.command_line);

  if (prepared->kind == PackageKind::Nsis) {
    // The clean-up has already run by now, so a failure must remove the file and show the windows
    // again, as a failed start does below.
    if (auto runnable = platform::make_owner_executable(prepared->installer);
        !runnable.has_value()) {
      (void)platform::remove_file(prepared->installer);
      if (hooks.show_windows_again)
        hooks.show_windows_again();
      return fail(runnable.error());
    }
  }
  // The start and the end of the process form one step that the run's end
  // cannot cut in two: either the installer starts before the exit request
  // is raised, or it never starts.
  Result<void> started = fail(std::string(kCancelledText));
  // Until this runs, started holds the cancelled error, so a start that was refused already
  // carries the right result.
  const auto start = [&] {
    started = platform::start_installer(
        platform::InstallerStart{utf8_path(command.program), command.argv, command.command_line});
    // Leaves the program only once the installer has started. Without an exit hook the function
    // goes on and returns success to its caller.
    if (started.has_value() && hooks.exit_process)
      hooks.exit_process(0);
  };
  // With no cancel object the start runs directly, and the comma expression makes ran true.
  const bool ran = hooks.cancel ? hooks.cancel->run_unless_cancelled(start) : (start(), true);
  if (started.has_value())
    return {};
  // Cancelled before the start: the file is removed, but the windows are not brought back because
  // the run is ending anyway.
  if (!ran) {
    (void)platform::remove_file(prepared->installer);
    return started;
  }
  // The folder stays; the installer that did not start goes.
  (void)platform::remove_file(prepared->installer);
  // The clean-up hid every window; a program left running must be seen.
  if (hooks.show_windows_again)
    hooks.show_windows_again();
  return fail(started.error());
}

// Only chooses the system's temporary folder; install_update_in takes the root as a parameter, so
// the same steps work below any other folder.
Result<void> install_update(std::string_view package, const PendingUpdate& update,
                            const InstallHooks& hooks) {
  auto temp_root = platform::temp_directory();
  if (!temp_root.has_value())
    return fail(temp_root.error());
  return install_update_in(*temp_root, package, update, hooks);
}

}  // namespace velmora::update
