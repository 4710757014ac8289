#pragma once

// A release service on loopback for the whole update path: it answers
// /latest.json with a manifest offering one version for linux-x86_64 and
// /package with the package bytes, signed by the real `minisign` tool with
// the key pair the build made for the update test program.

#include <httplib.h>
#include <zip.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/fixed_port.h"
#include "tests/update/minisign_tool.h"

namespace velmora::testing {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive holding `entries` in this order, made with libzip in `scratch`.
inline std::string zip_package(const std::filesystem::path& scratch, const ZipEntries& entries) {
  const std::filesystem::path file = scratch / "package.zip";
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr)
    return {};
  for (const auto& [name, content] : entries) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      zip_discard(archive);
      return {};
    }
  }
  if (zip_close(archive) != 0)
    return {};
  std::string bytes = logging::testing::read_file(file);
  std::filesystem::remove(file);
  return bytes;
}

class ReleaseService {
 public:
  // `key_folder` holds release.key, the secret half of the build's test pair;
  // `scratch` receives the files minisign signs.
  ReleaseService(int port, const std::filesystem::path& key_folder,
                 const std::filesystem::path& scratch)
      : m_port(port), m_signer(scratch) {
    std::filesystem::copy_file(key_folder / "release.key", scratch / "release.key",
                               std::filesystem::copy_options::overwrite_existing);
    m_server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      if (m_stall == Stall::Manifest) {
        // The headers go out; the body never comes.
        res.set_chunked_content_provider("application/json",
                                         [this](std::size_t, httplib::DataSink&) {
                                           hold();
                                           return false;
                                         });
        return;
      }
      res.set_content(m_manifest, "application/json");
    });
    m_server.Get("/package", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      ++m_package_requests;
      if (m_stall == Stall::Package) {
        // Half of the package, then nothing.
        res.set_content_provider(
            m_package.size(), "application/octet-stream",
            [this, package = m_package](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset == 0) {
                sink.write(package.data(), package.size() / 2);
                return true;
              }
              hold();
              return false;
            });
        return;
      }
      res.set_content(m_package, "application/octet-stream");
    });
    // The port is fixed: the test build of the program asks it.
    allow_rebinding(m_server);
    m_listening = m_server.bind_to_port("127.0.0.1", port);
    if (m_listening)
      m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~ReleaseService() {
    {
      std::lock_guard lock(m_stall_mutex);
      m_released = true;
    }
    m_stall_released.notify_all();
    m_server.stop();
    if (m_thread.joinable())
      m_thread.join();
  }
  ReleaseService(const ReleaseService&) = delete;
  ReleaseService& operator=(const ReleaseService&) = delete;

  [[nodiscard]] bool listening() const { return m_listening; }

  // Offers `package` as `version`; false when minisign could not sign it.
  bool offer(const std::string& version, std::string package) {
    const std::string signature = m_signer.sign("release", package, "version:" + version);
    if (signature.empty())
      return false;
    const nlohmann::json manifest = {
        {"version", version},
        {"notes", "Loopback release"},
        {"pub_date", "2024-05-01T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", "http://127.0.0.1:" + std::to_string(m_port) + "/package"},
            {"signature", signature}}}}}};
    std::lock_guard lock(m_mutex);
    m_manifest = manifest.dump();
    m_package = std::move(package);
    return true;
  }

  // Which answer stops part-way and stays stalled until the service ends.
  enum class Stall { None, Manifest, Package };
  void stall(Stall what) {
    std::lock_guard lock(m_mutex);
    m_stall = what;
  }

  [[nodiscard]] int package_requests() {
    std::lock_guard lock(m_mutex);
    return m_package_requests;
  }

 private:
  void hold() {
    std::unique_lock lock(m_stall_mutex);
    m_stall_released.wait(lock, [this] { return m_released; });
  }

  int m_port;
  update::testing::MinisignTool m_signer;
  httplib::Server m_server;
  std::thread m_thread;
  bool m_listening = false;
  std::mutex m_mutex;
  std::string m_manifest;
  std::string m_package;
  int m_package_requests = 0;
  Stall m_stall = Stall::None;
  std::mutex m_stall_mutex;
  std::condition_variable m_stall_released;
  bool m_released = false;
};

}  // namespace velmora::testing
