#include "shared/win32/device_key.h"

#include <cstdio>

#include "shared/win32/windows_api.h"

#include "shared/bindings/device_journal.h"
#include "shared/bindings/device_names.h"
#include "shared/text.h"

namespace zrv::win32 {

namespace {

namespace w = names::wine;

std::u16string Path(std::u16string_view sub) {
  std::u16string p(w::kDeviceKey);
  if (!sub.empty()) {
    p += u'\\';
    p += sub;
  }
  return p;
}

// The device key, opened at its first read and kept until the image goes (a
// stand-in library may be loaded and freed again and again): a start reads a
// dozen figures, and a read through a path opens and closes the key each time.
struct KeptKey {
  ::HKEY key = nullptr;
  KeptKey() {
    std::u16string path = Path({});
    if (::RegOpenKeyExW(MachineHive(), Wide(path), 0, KEY_READ, &key) != 0) key = nullptr;
  }
  ~KeptKey() {
    if (key) ::RegCloseKey(key);
  }
};

LONG GetText(::HKEY key, std::u16string_view sub, std::u16string_view name, std::u16string* out) {
  std::u16string s(sub), value(name);
  const wchar_t* subKey = sub.empty() ? nullptr : Wide(s);
  wchar_t small[128];
  ::DWORD size = sizeof small;
  LONG rc = ::RegGetValueW(key, subKey, Wide(value), RRF_RT_REG_SZ, nullptr, small, &size);
  if (rc == ERROR_SUCCESS) {
    out->assign(reinterpret_cast<const char16_t*>(small), TerminatedLength(
                    reinterpret_cast<const char16_t*>(small), size / 2));
    return rc;
  }
  if (rc != ERROR_MORE_DATA) return rc;
  out->assign(size / 2 + 1, u'\0');
  size = static_cast<::DWORD>(out->size() * 2);
  rc = ::RegGetValueW(key, subKey, Wide(value), RRF_RT_REG_SZ, nullptr, out->data(), &size);
  if (rc == ERROR_SUCCESS) out->resize(TerminatedLength(out->data(), size / 2));
  return rc;
}

// A REG_SZ value of the device key or one of its sub keys. Through the kept
// key while it stands; through the path when there is none yet or it was
// deleted (the device made again under a running program).
std::optional<std::u16string> Text(std::u16string_view sub, std::u16string_view name) {
  static const KeptKey kept;
  std::u16string out;
  LONG rc = kept.key ? GetText(kept.key, sub, name, &out) : ERROR_KEY_DELETED;
  if (rc == ERROR_KEY_DELETED) rc = GetText(MachineHive(), Path(sub), name, &out);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> Figure(std::string_view name) {
  auto t = Text({}, FromUtf8(name));
  if (!t) return std::nullopt;
  return ToUtf8(*t);
}

bool ParseDecimal(std::string_view text, std::int64_t* out) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 12) return false;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = negative ? -v : v;
  return true;
}

std::optional<std::int64_t> FigureNumber(std::string_view name) {
  auto t = Figure(name);
  std::int64_t v;
  if (!t || !ParseDecimal(*t, &v)) return std::nullopt;
  return v;
}

bool Absent(std::string_view name) { return Figure(name) == names::figure::kAbsent; }

bool ParseCardSize(std::string_view text, std::uint64_t* total, std::uint64_t* free) {
  std::size_t space = text.find(' ');
  std::int64_t t, f;
  if (space == std::string_view::npos || !ParseDecimal(text.substr(0, space), &t) ||
      !ParseDecimal(text.substr(space + 1), &f) || t < 0 || f < 0)
    return false;
  *total = static_cast<std::uint64_t>(t);
  *free = static_cast<std::uint64_t>(f);
  return true;
}

std::vector<Card> Cards() {
  std::vector<Card> cards;
  std::u16string path = Path(w::kCards);
  ::HKEY key;
  if (::RegOpenKeyExW(MachineHive(), Wide(path), 0, KEY_READ, &key) != 0) return cards;
  for (::DWORD i = 0;; ++i) {
    wchar_t name[260];
    ::DWORD chars = 260, type = 0;
    if (::RegEnumValueW(key, i, name, &chars, nullptr, &type, nullptr, nullptr) != 0) break;
    Card c{std::u16string(reinterpret_cast<char16_t*>(name), chars), {}, {}};
    std::uint64_t total, free;
    if (auto size = Text(w::kCards, c.name); size && ParseCardSize(ToUtf8(*size), &total, &free)) {
      c.totalBytes = total;
      c.freeBytes = free;
    }
    cards.push_back(std::move(c));
  }
  ::RegCloseKey(key);
  return cards;
}

bool JournalLine(std::string_view line) {
  // Processes of the device write at once; the counter is taken under a mutex.
  ::HANDLE mutex = ::CreateMutexW(nullptr, FALSE, Wide(w::kJournalMutex));
  if (mutex == nullptr) return false;
  ::WaitForSingleObject(mutex, 5000);
  std::u16string path = Path(w::kJournal), count(w::kJournalCount);
  ::HKEY key;
  bool ok = false;
  if (::RegCreateKeyExW(MachineHive(), Wide(path), 0, nullptr, 0, KEY_READ | KEY_WRITE,
                        nullptr, &key, nullptr) == 0) {
    ::DWORD n = 0, size = sizeof n;
    if (::RegQueryValueExW(key, Wide(count), nullptr, nullptr, reinterpret_cast<BYTE*>(&n),
                           &size) != 0)
      n = 0;
    ++n;
    char id[16];
    std::snprintf(id, sizeof id, "%06lu", static_cast<unsigned long>(n));
    ::SYSTEMTIME now;
    ::GetLocalTime(&now);
    SYSTEMTIME at{now.wYear, now.wMonth, now.wDayOfWeek, now.wDay, now.wHour, now.wMinute,
                  now.wSecond, now.wMilliseconds};
    // To the millisecond, so that the line is ordered against zrvdevice's own.
    std::u16string name = FromUtf8(id), text = FromUtf8(DeviceJournalText(at, line));
    ok = ::RegSetValueExW(key, Wide(name), 0, 1, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<::DWORD>((text.size() + 1) * 2)) == 0 &&
         ::RegSetValueExW(key, Wide(count), 0, 4, reinterpret_cast<const BYTE*>(&n), 4) == 0;
    ::RegCloseKey(key);
  }
  ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
  return ok;
}

std::string FormatTime(const SYSTEMTIME& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond);
  return buf;
}

}  // namespace zrv::win32
