/*
 * Takes, drops and probes the serving lock through Linux open-file-description locks;
 * held_by_a_server only asks and places no lock.
 */
#include "common/server_file_lock.h"

#include <fcntl.h>
#include <unistd.h>

namespace corvane::server_file_lock {

namespace {

bool set_lock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kServerLockByte;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

bool take_serving_lock(int fd) { return set_lock(fd, F_WRLCK); }

void release_serving_lock(int fd) { (void)set_lock(fd, F_UNLCK); }

bool held_by_a_server(const std::filesystem::path& db) {
  const int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_RDLCK;  // meets any write lock of the byte
  fl.l_whence = SEEK_SET;
  fl.l_start = kServerLockByte;
  fl.l_len = 1;
  // The query sets l_type to F_UNLCK when the read lock could be placed; otherwise it describes
  // the lock in the way.
  const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace corvane::server_file_lock
