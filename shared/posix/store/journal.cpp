// The device journal.
#include "shared/posix/store/internal.h"

namespace zrv::host {

using namespace store_detail;

namespace {

constexpr std::int64_t kJournalLines = 4000;  // some 2,000 starts
constexpr std::int64_t kJournalTrimEvery = 100;

}  // namespace

// --- Journal ---

bool Store::AppendJournal(LocalMs at, std::string_view text) {
  std::lock_guard lock(mutex_);
  return InsertJournal(at, text);
}

bool Store::InsertJournal(LocalMs at, std::string_view text) {
  if (!Statement(Prepare("INSERT INTO journal(at_ms, text) VALUES(?, ?)")).Int(1, at).Text(2, text).Done())
    return false;
  // The journal keeps its newest kJournalLines lines; now and then the older
  // ones go (their pages are used again, so the file stops growing). Ids run
  // on across every writer, so whichever line lands on the mark trims.
  const std::int64_t id = sqlite3_last_insert_rowid(db_);
  // A trim that fails costs only space: the line itself is in.
  if (id % kJournalTrimEvery == 0)
    Statement(Prepare("DELETE FROM journal WHERE id <= ?")).Int(1, id - kJournalLines).Done();
  return true;
}

std::vector<JournalEntry> Store::Journal() {
  std::lock_guard lock(mutex_);
  std::vector<JournalEntry> out;
  Statement q(Prepare("SELECT at_ms, text, id FROM journal ORDER BY id"));
  while (q.Row()) out.push_back({q.ColInt(0), q.ColText(1), q.ColInt(2)});
  return out;
}

std::vector<JournalEntry> Store::JournalEntriesAfter(std::int64_t afterId) {
  std::lock_guard lock(mutex_);
  std::vector<JournalEntry> out;
  Statement q(Prepare("SELECT at_ms, text, id FROM journal WHERE id > ? ORDER BY id"));
  q.Int(1, afterId);
  while (q.Row()) out.push_back({q.ColInt(0), q.ColText(1), q.ColInt(2)});
  return out;
}

std::int64_t Store::LastJournalId() {
  std::lock_guard lock(mutex_);
  Statement q(Prepare("SELECT coalesce(max(id), 0) FROM journal"));
  return q.Row() ? q.ColInt(0) : 0;
}

std::vector<std::pair<std::int64_t, std::string>> Store::JournalAfter(std::int64_t afterId) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::int64_t, std::string>> out;
  Statement q(Prepare("SELECT id, text FROM journal WHERE id > ? ORDER BY id"));
  q.Int(1, afterId);
  while (q.Row()) out.emplace_back(q.ColInt(0), q.ColText(1));
  return out;
}

bool JournalNow(Store& store, std::string_view text) {
  return store.AppendJournal(DeviceNowMs(store), text);
}

}  // namespace zrv::host
