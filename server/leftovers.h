// The files the server itself leaves behind when it is killed: the temporary
// copy of a statement being uploaded (in the temporary folder) and the
// temporary file of a rule-file or token-file write (beside that file). Each
// name carries the id of the process that made it, so that a start removes
// only the files of processes that are gone, never those of another server
// running, and never a file of any other name.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::server {

// The folder of the uploads' temporary files: the system's temporary folder
// (TMPDIR), else /tmp.
std::filesystem::path upload_temp_dir();

// The mkstemps template of an upload's temporary file in `dir`:
// "corvane-upload-<pid>-XXXXXX.csv".
std::string upload_file_template(const std::filesystem::path& dir);

// Whether `name` is an upload's temporary file; sets `pid` to its maker's id,
// or to 0 for the form of earlier releases ("corvane-upload-XXXXXX.csv").
bool is_upload_file_name(std::string_view name, pid_t& pid);

// Removes, from `temp_dir`, the upload files of processes that no longer
// run (those of earlier releases, which carry no process id, once they are a
// day old), and beside each of `written_files` the temporary files of its
// atomic writes whose process no longer runs. Only regular files owned by
// this user are removed. Returns what was removed; failures are skipped.
std::vector<std::filesystem::path> remove_leftovers(const std::filesystem::path& temp_dir,
                                                    const std::vector<std::filesystem::path>& written_files);

// Removes this process's own files of those kinds: at a stop, the copies of
// uploads and the writes still under way, which the stop cuts off (they
// would be left for the next start to find). Returns what was removed.
std::vector<std::filesystem::path> remove_own_temporary_files(const std::filesystem::path& temp_dir,
                                                              const std::vector<std::filesystem::path>& written_files);

}  // namespace corvane::server
