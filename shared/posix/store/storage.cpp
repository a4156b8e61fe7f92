// The mounted storage folders.
#include "shared/posix/store/internal.h"

#include <algorithm>

namespace zrv::host {

using namespace store_detail;

// --- Mounted storage ---

bool Store::AddMountedFolder(const MountedFolder& f) {
  std::lock_guard lock(mutex_);
  // A name already in the table keeps its one row and gets both sizes replaced, also by NULL when
  // the new size is unknown.
  Statement s(Prepare("INSERT INTO storage(name, total, free) VALUES(?, ?, ?)"
                      " ON CONFLICT(name) DO UPDATE SET total = excluded.total,"
                      " free = excluded.free"));
  s.Text(1, f.name);
  // An unknown size goes in as NULL, not 0, so that MountedFolders can tell a full folder from one
  // whose size nobody knows.
  if (f.totalBytes) s.Int(2, static_cast<std::int64_t>(*f.totalBytes)); else s.Null(2);
  if (f.freeBytes) s.Int(3, static_cast<std::int64_t>(*f.freeBytes)); else s.Null(3);
  return s.Done();
}

bool Store::RemoveMountedFolder(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!Statement(Prepare("DELETE FROM storage WHERE name = ?")).Text(1, name).Done()) return false;
  // The DELETE also succeeds when no row has the name, so the change count decides. It is read
  // under the same lock, before another statement on this connection can change it.
  return sqlite3_changes(db_) > 0;
}

std::vector<MountedFolder> Store::MountedFolders() {
  std::lock_guard lock(mutex_);
  std::vector<MountedFolder> out;
  // Sorted here: an ORDER BY costs a start more to prepare than the few rows to sort.
  Statement q(Prepare("SELECT name, total, free FROM storage"));
  while (q.Row()) {
    MountedFolder f{q.ColText(0), std::nullopt, std::nullopt};
    if (!q.ColNull(1)) f.totalBytes = static_cast<std::uint64_t>(q.ColInt(1));
    if (!q.ColNull(2)) f.freeBytes = static_cast<std::uint64_t>(q.ColInt(2));
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(),
            [](const MountedFolder& a, const MountedFolder& b) { return a.name < b.name; });
  return out;
}

}  // namespace zrv::host
