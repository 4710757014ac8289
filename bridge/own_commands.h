#pragma once

// The program's own page commands, under their bare names:
//
//   get_system_specs        (UI thread) {"cpu_cores":N,"os_name":"…","arch":"…",
//                           "gpu_accelerated":true}, keys in that order; never fails.
//   read_local_dicom_file   (worker thread) `filePath`: the file's bytes as
//                           they are (host::ReplyBytes; the page API makes the
//                           Array of numbers or a Uint8Array of them), or,
//                           when the host can put them straight into the page
//                           (CommandContext::deliver_files), the opened and
//                           checked file itself (host::ReplyFile) for a file
//                           that reports its length. "File does not exist:
//                           {path}" when its metadata cannot be read, "Failed
//                           to read file: {OS error}" when its content cannot:
//                           a FIFO, socket or device is refused at once, and a
//                           file longer than a page can take (2 GiB) or than
//                           memory before the read, or when it grows past that
//                           (platform/checked_file.h). Gives up when the
//                           program ends.
//   open_in_browser         (UI thread) `url`: hands the text to the system's
//                           opener and replies null once it has started;
//                           "Failed to open system browser: {OS error}". From
//                           a remote origin (the workstation page) only http,
//                           https and mailto addresses, scheme in any case;
//                           other text gets "Failed to open system browser:"
//                           and why, and nothing is started. The shell's own
//                           pages may pass any text.
//
// The file is read off the UI thread so a large one never freezes the window.
// Bad arguments get the bridge's "invalid args" text (host/command_args.h).
// None keeps state between calls, and none writes to the log.

#include <vector>

#include "host/commands.h"

namespace velmora::bridge {

[[nodiscard]] std::vector<host::Command> own_commands();

}  // namespace velmora::bridge
