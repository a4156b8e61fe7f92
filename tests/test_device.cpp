/*
 * Runs device code against an in-memory phone: registry, files, processes, clock, power, radio and
 * windows. Platform calls are written to a journal and then answered from the shared state in
 * Impl, or forwarded to the in-process registry and window system; the helper methods set up and
 * read back that same state without journal lines. Time is simulated, so sleeping and waiting move
 * a clock and a tick counter together. The constructor makes the device current for the plain
 * library entry functions and the destructor restores the previous one, so nested devices must end
 * in reverse order.
 */
#include "tests/test_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "shared/names.h"
#include "shared/text.h"
#include "shared/posix/registry.h"
#include "shared/posix/store.h"
#include "shared/posix/window_system.h"

namespace zrv::test {

namespace {

// Folds ASCII letters only, so u'A' (65) becomes u'a' (97) and any other character compares
// exactly as it stands.
char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

std::u16string Folded(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = Fold(c);
  return out;
}

bool SameText(std::u16string_view a, std::u16string_view b) { return Folded(a) == Folded(b); }

// Gives two lower-case digits per byte, high half first: the byte 0x0A becomes "0a". Null data
// gives an empty string whatever the size.
std::string Hex(const BYTE* data, DWORD size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (DWORD i = 0; data && i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// A handle that is neither root is shown as a hexadecimal number, so keys opened relative to
// another open key stay distinguishable in the journal.
std::string HiveName(HKEY hive) {
  if (hive == HKEY_CURRENT_USER) return "HKCU";
  if (hive == HKEY_LOCAL_MACHINE) return "HKLM";
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(hive));
  return buf;
}

// Keeps each journal entry on one line by writing a newline as a backslash and an n. Other
// characters, backslashes included, pass through unchanged.
std::string Escaped(std::u16string_view s) {
  std::string out;
  for (char c : ToUtf8(s)) {
    if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Zero-padded fields give fixed-width text that tests can compare directly, such as "2026-06-15
// 12:00:00.000" with milliseconds.
std::string Stamp(const SYSTEMTIME& t, bool withMs) {
  char buf[64];
  if (withMs)
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth,
                  t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  else
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay,
                  t.wHour, t.wMinute, t.wSecond);
  return buf;
}

// Device path -> components; "." or ".." make it unusable, like a missing file.
std::optional<std::vector<std::u16string>> Components(std::u16string_view path) {
  std::vector<std::u16string> out;
  std::size_t i = 0;
  // The <= lets the last component end at the end of the path. Empty components are dropped, so
  // leading, doubled and trailing backslashes make no difference: "\A\\b\" gives {"A", "b"}, while
  // "" and "\" give an empty list, which stands for the root.
  while (i <= path.size()) {
    std::size_t j = path.find(u'\\', i);
    if (j == std::u16string_view::npos) j = path.size();
    std::u16string_view c = path.substr(i, j - i);
    if (c == u"." || c == u"..") return std::nullopt;
    if (!c.empty()) out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

// Builds a path from the first n components, each with a leading backslash. With n = 0 the result
// is "", the key of the root folder; with n one less than the size it is the parent.
std::u16string Join(const std::vector<std::u16string>& parts, std::size_t n) {
  std::u16string out;
  for (std::size_t i = 0; i < n; ++i) out += u"\\" + parts[i];
  return out;
}

// "*" and "?" as the platform's find patterns have them, without regard to case.
bool Matches(std::u16string_view pattern, std::u16string_view name) {
  if (pattern.empty()) return name.empty();
  // A star tries every split, including the empty one and the whole name. For "*.txt" against
  // "a.txt", k = 0 fails on the letter and k = 1 leaves ".txt" to match.
  if (pattern[0] == u'*') {
    for (std::size_t k = 0; k <= name.size(); ++k)
      if (Matches(pattern.substr(1), name.substr(k))) return true;
    return false;
  }
  if (name.empty()) return false;
  if (pattern[0] != u'?' && Fold(pattern[0]) != Fold(name[0])) return false;
  return Matches(pattern.substr(1), name.substr(1));
}

// Made-up handles that are only compared for equality. They are nonzero because zero is what a
// failed load or a radio without a handle reports.
constexpr HMODULE kShellModule = 0xA900;
constexpr HMODULE kRadioModule = 0x4100;
constexpr HRIL kRadioHandle = 0x5151;

}  // namespace

// Builds a 28-byte record that starts with its own size. The fields are copied in at offsets 8, 16
// and 20 in the host's byte order, and the bytes at 4, 12 and 24 stay zero. Tests can put the
// result in radioResults.
std::vector<BYTE> CellRecord(DWORD mcc, DWORD lac, DWORD cid) {
  std::vector<BYTE> out(28, 0);
  DWORD size = 28;
  std::memcpy(&out[0], &size, 4);
  std::memcpy(&out[8], &mcc, 4);
  std::memcpy(&out[16], &lac, 4);
  std::memcpy(&out[20], &cid, 4);
  return out;
}

std::string U8(std::u16string_view s) { return ToUtf8(s); }

namespace {

// Markers held by this process and by "other processes" the test makes up.
struct MemoryMarker : host::Marker {
  using Names = std::pair<std::u16string, std::u16string>;
  // Guards both maps separately from the device's own lock, so the window system can reach the
  // marker without taking that one.
  std::mutex mu;
  // Claims per name pair; an entry is present only while its count is above zero, which lets
  // Exists test for presence alone.
  std::map<Names, int> own;
  std::map<Names, int> elsewhere;

  // Fails only when another process holds the pair. Repeated claims by this process succeed and
  // are counted, so each needs its own Release.
  bool Claim(std::u16string_view cls, std::u16string_view title) override {
    std::lock_guard<std::mutex> g(mu);
    Names n{std::u16string(cls), std::u16string(title)};
    if (elsewhere.count(n)) return false;
    ++own[n];
    return true;
  }
  bool Exists(std::u16string_view cls, std::u16string_view title) override {
    std::lock_guard<std::mutex> g(mu);
    Names n{std::u16string(cls), std::u16string(title)};
    return own.count(n) || elsewhere.count(n);
  }
  // Drops one claim and removes the entry with the last one. Releasing a pair that was not claimed
  // does nothing, and pairs held elsewhere are untouched.
  void Release(std::u16string_view cls, std::u16string_view title) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = own.find(Names{std::u16string(cls), std::u16string(title)});
    if (it != own.end() && --it->second <= 0) own.erase(it);
  }
};

// Names reach the marker with ASCII letters upper-cased.
std::u16string Upper(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return out;
}

}  // namespace

// Holds the whole device state behind TestDevice. Public methods take mu and then work on these
// members; the helpers below, apart from LocalNow, Log and JoinRadio, take no lock and expect the
// caller to hold mu when they touch shared state.
struct TestDevice::Impl {
  TestDevice& self;
  Impl* previous = nullptr;  // a device made inside a test's own is undone in order
  // Recursive because a registry call made under this lock can ask for the time through LocalNow,
  // which locks again on the same thread.
  std::recursive_mutex mu;
  // Separate from mu so that lines can be logged with or without mu held. Log takes nothing else
  // while holding it, so the two locks cannot block each other.
  std::mutex journalMu;
  std::vector<std::string> journal;

  // Declared before the registry, which is built on a reference to it; members are destroyed in
  // reverse, so the store also outlives the registry.
  std::unique_ptr<host::Store> store = host::Store::OpenMemory();
  host::Registry registry;
  std::map<HKEY, std::string> keyNames;  // open key handle -> "HIVE\\sub key" for the journal
  // Read by FailureDue. The number is how many calls still pass before failures begin, so 0 fails
  // from the next call on.
  std::map<std::u16string, int> failOpen;   // folded "hive\key" -> opens left
  std::map<std::u16string, int> failWrite;  // folded name -> writes left

  std::uint64_t clock = 0;  // local time, 100 ns units
  // Milliseconds, moved along with the clock by MoveTime but settable on its own, so a clock
  // change does not disturb tick measurements. It wraps at 32 bits.
  DWORD tick = 600000;
  // Sum of the Sleep calls alone; Advance and process waits move time without adding to it.
  DWORD slept = 0;

  struct Node {
    // The path in its original spelling, used for names in listings. Make treats an empty path as
    // the sign of a node it has just inserted, which works because it never visits the root.
    std::u16string path;
    bool dir = false;
    bool mounted = false;
    std::u16string text;
  };
  // Flat map instead of a tree: a folder's contents are the keys that begin with its key and a
  // backslash. Except for the root, a key starts with a backslash and has none at the end.
  std::map<std::u16string, Node> files;  // folded path ("" is the root) -> node
  struct Space {
    std::uint64_t free, total;
  };
  // Folded path to its figures. A path without an entry takes those of its nearest ancestor, see
  // GetDiskFreeSpaceExW.
  std::map<std::u16string, Space> spaces;
  // Stores the path and not a node pointer, so a write after RemovePath finds nothing and fails
  // instead of touching an erased node.
  std::map<FileHandle, std::u16string> open;  // file handle -> folded path
  // Matches are copied when the search starts, so files added or removed later do not change a
  // running search.
  struct Search {
    std::vector<WIN32_FIND_DATAW> entries;
    std::size_t next = 0;
  };
  std::map<HANDLE, Search> searches;

  // Ended processes stay in the list with running cleared, so tests can inspect them. Adding one
  // can move the others in memory, so a pointer from ProcessById must not be kept across that.
  std::vector<Process> processes;
  // Handle to process id. Several handles may name the same process, and closing one leaves the
  // process running.
  std::map<HANDLE, DWORD> processHandles;
  struct Snapshot {
    std::vector<Process> list;
    std::size_t next = 0;
  };
  std::map<HANDLE, Snapshot> snapshots;
  std::vector<Launch> launches;
  DWORD nextPid = 0x1000;
  // One counter serves files, searches, snapshots and processes, so a value is never found in two
  // of their maps. CloseHandle depends on this.
  std::uintptr_t nextHandle = 0x100;

  std::vector<DWORD> lockCalls;
  RILRESULTCALLBACK radioResult = nullptr;
  std::thread radioThread;
  // Doubles as the success result of a radio request: it starts at 1 and rises, and a non-negative
  // HRESULT means success.
  HRESULT nextCommand = 1;

  // Must come before ws, which is given its address on construction and is destroyed first.
  MemoryMarker marker;
  host::WindowSystem ws;
  std::vector<MessageBoxCall> messageBoxes;

  // Null resources stand for a module with none. The registry reads its time through the callback,
  // so timestamps follow the simulated clock and not the host's.
  Impl(TestDevice& d, const ModuleResources* resources)
      : self(d),
        registry(*store, [this] { return LocalNow(); }),
        ws(resources ? *resources : ModuleResources{}, &marker) {}

  // The clock as the store counts it: ms since 1970-01-01 local time.
  host::LocalMs LocalNow() {
    std::lock_guard<std::recursive_mutex> g(mu);
    // Dividing by 10000 turns 100 ns units into milliseconds since 1601, and the constant is the
    // distance from there to 1970. A clock of 116444736000000000 gives 11644473600000 and so 0.
    return static_cast<host::LocalMs>(clock / 10000) - 11644473600000LL;
  }

  // The two roots are usable without being opened and so have no entry in keyNames. Unknown or
  // already closed handles show as "?".
  std::string KeyName(HKEY key) {
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) return HiveName(key);
    auto it = keyNames.find(key);
    return it == keyNames.end() ? "?" : it->second;
  }

  std::optional<host::StoredValue> Get(HKEY hive, std::u16string_view key,
                                       std::u16string_view name) {
    host::StoredValue v;
    if (registry.GetValue(hive, key, name, &v) != ERROR_SUCCESS) return std::nullopt;
    return v;
  }

  std::uintptr_t NewHandle() { return nextHandle++; }

  // How FailOpen and RegOpenKeyExW name a key: folded "HIVE\sub key", no leading "\".
  static std::u16string FailureKey(HKEY hive, std::u16string_view key) {
    // Removes a single leading backslash so both spellings reach the same entry: HKEY_CURRENT_USER
    // with "\Software\X" or "Software\X" gives "hkcu\software\x".
    if (!key.empty() && key[0] == u'\\') key.remove_prefix(1);
    return Folded(FromUtf8(HiveName(hive)) + u"\\" + std::u16string(key));
  }
  // True when an injected failure of `key` is due; counts the calls it lets through.
  static bool FailureDue(std::map<std::u16string, int>& failures, const std::u16string& key) {
    auto it = failures.find(key);
    // With a count of 2, two calls pass while it falls to 0, and the third fails. The test sees
    // the count before the decrement.
    if (it == failures.end() || it->second-- > 0) return false;
    // Undoes the decrement to -1, so the failure repeats on every later call and the counter
    // cannot run down past the range of int.
    it->second = 0;
    return true;
  }

  void Log(std::string line) {
    std::lock_guard<std::mutex> g(journalMu);
    journal.push_back(std::move(line));
  }

  // Canonical map key of a path, so "\Storage Card\\A.txt" and "\storage card\a.txt" find the same
  // node. Nothing is returned for a path with a "." or ".." component.
  std::optional<std::u16string> Key(std::u16string_view path) {
    auto parts = Components(path);
    if (!parts) return std::nullopt;
    return Folded(Join(*parts, parts->size()));
  }
  Node* Find(std::u16string_view path) {
    auto key = Key(path);
    if (!key) return nullptr;
    auto it = files.find(*key);
    return it == files.end() ? nullptr : &it->second;
  }
  // The parent folder of `path`, or null when it is missing or not a folder.
  Node* Parent(std::u16string_view path) {
    auto parts = Components(path);
    // The root has no parent, so creating or opening for writing at "\" ends here with null.
    if (!parts || parts->empty()) return nullptr;
    auto it = files.find(Folded(Join(*parts, parts->size() - 1)));
    return it != files.end() && it->second.dir ? &it->second : nullptr;
  }
  void Make(std::u16string_view path, bool dir, bool mounted) {
    auto parts = Components(path);
    if (!parts) return;
    // Walks from the topmost folder down and creates what is missing. For "\A\b.txt", n = 1 makes
    // the folder "\A" and n = 2 the file. The root is not created here, as n starts at 1.
    for (std::size_t n = 1; n <= parts->size(); ++n) {
      std::u16string key = Folded(Join(*parts, n));
      auto& node = files[key];
      // Existing nodes keep their spelling, kind and text; only a newly inserted one is filled in.
      // Components above the last are always made as folders.
      if (node.path.empty()) {
        node.path = Join(*parts, n);
        node.dir = n < parts->size() || dir;
      }
      // Applied even to an existing node, so the latest call decides whether the path counts as
      // mounted.
      if (n == parts->size()) node.mounted = mounted;
    }
  }
  WIN32_FIND_DATAW Entry(const Node& n) {
    WIN32_FIND_DATAW d{};
    d.dwFileAttributes = n.dir ? FILE_ATTRIBUTE_DIRECTORY : 0x80;
    // Mounted storage is told from an ordinary folder in find results by this extra attribute.
    if (n.mounted) d.dwFileAttributes |= FILE_ATTRIBUTE_TEMPORARY;
    // Size in bytes of the text as UTF-8, so it can be larger than the number of characters.
    d.nFileSizeLow = n.dir ? 0 : static_cast<DWORD>(ToUtf8(n.text).size());
    std::u16string name = n.path.substr(n.path.rfind(u'\\') + 1);
    // At most 259 characters leave room for the terminating zero, which the zero-initialized
    // structure already holds.
    std::size_t len = std::min<std::size_t>(name.size(), 259);
    std::copy_n(name.data(), len, d.cFileName);
    return d;
  }

  void MoveTime(DWORD ms) {
    // Widened before multiplying: 500000 ms is 5000000000 units, which does not fit in 32 bits.
    clock += std::uint64_t{ms} * 10000;
    tick += ms;
  }

  Process* ProcessById(DWORD id) {
    for (auto& p : processes)
      if (p.id == id) return &p;
    return nullptr;
  }

  // Waits for a running radio answer. Call it without holding mu, since the callback may use the
  // device and would then wait for the lock forever. On the radio thread itself it does nothing,
  // because a thread cannot join itself.
  void JoinRadio() {
    if (radioThread.joinable() && radioThread.get_id() != std::this_thread::get_id())
      radioThread.join();
  }
};

namespace {
// Points at the most recently constructed device. The entries below have no parameter to carry a
// device, so they may be called only while one exists.
TestDevice::Impl* g_device = nullptr;  // the library entries are plain functions

DWORD DeviceLock(DWORD how) {
  auto* d = g_device;
  {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->lockCalls.push_back(how);
  }
  d->Log("lock " + std::to_string(how));
  return 0;
}

// Records the arguments for the test and keeps the callback for later requests. The handle and the
// result are chosen independently, so a test can combine success with a zero handle or a failure
// with a valid one.
HRESULT RilInitialize(DWORD port, RILRESULTCALLBACK result, RILNOTIFYCALLBACK notify,
                      DWORD classes, DWORD param, HRIL* out) {
  auto* d = g_device;
  d->Log("RIL_Initialize");
  std::lock_guard<std::recursive_mutex> g(d->mu);
  d->self.radioPort = port;
  d->self.radioClasses = classes;
  d->self.radioParam = param;
  d->radioResult = result;
  if (out) *out = d->self.radioGivesHandle ? kRadioHandle : 0;
  return d->self.radioInitResult;
}

// Delivers the test's prepared records to the callback, either before returning or on a thread of
// its own. All records of one request carry the same id, which is also the return value. With no
// records the callback is not called, so the caller sees a request that gets no answer.
HRESULT RilGetCellTowerInfo(HRIL ril) {
  auto* d = g_device;
  d->Log("RIL_GetCellTowerInfo");
  std::vector<std::vector<BYTE>> results;
  RILRESULTCALLBACK cb;
  DWORD param;
  HRESULT id;
  bool own;
  {
    // Everything the answer needs is copied under the lock and used after it is released, so the
    // callback can call back into the device and later changes by the test do not affect this
    // answer.
    std::lock_guard<std::recursive_mutex> g(d->mu);
    if (ril != kRadioHandle || !d->radioResult) return E_INVALIDARG;
    results = d->self.radioResults;
    cb = d->radioResult;
    param = d->self.radioParam;
    id = d->nextCommand++;
    own = d->self.radioOnOwnThread;
  }
  // Captures by value because the answer may outlive this call. An empty record is passed as a
  // null pointer with size 0.
  auto answer = [results, cb, param, id] {
    for (const auto& r : results)
      cb(1, id, r.empty() ? nullptr : r.data(), static_cast<DWORD>(r.size()), param);
  };
  if (!own) {
    // The callback runs before the caller has received the id, so code that matches ids must cope
    // with an answer that comes first.
    answer();
  } else if (!results.empty()) {
    // A finished thread stays joinable until joined, and assigning over a joinable std::thread
    // would terminate the program.
    d->JoinRadio();
    d->radioThread = std::thread(answer);
  }
  return id;
}

HRESULT RilDeinitialize(HRIL ril) {
  auto* d = g_device;
  d->Log("RIL_Deinitialize");
  // Joined before taking the lock, so an answer under way can finish; once this returns, no
  // callback from an earlier request is still running.
  d->JoinRadio();
  std::lock_guard<std::recursive_mutex> g(d->mu);
  // Cleared even for a wrong handle, which only changes the result. Later tower requests fail with
  // E_INVALIDARG until the radio is initialized again.
  d->radioResult = nullptr;
  return ril == kRadioHandle ? S_OK : E_INVALIDARG;
}
}  // namespace

TestDevice::TestDevice(const ModuleResources* resources)
    : impl_(std::make_unique<Impl>(*this, resources)) {
  // Links to the device that was current so the destructor can bring it back.
  impl_->previous = g_device;
  g_device = impl_.get();
  SetClock(2026, 6, 15, 12, 0, 0);
  // From here on come ordinary starting values, such as a battery at 80 percent off external
  // power, which a test can overwrite before running its code.
  power.ACLineStatus = 0;
  power.BatteryFlag = 1;
  power.BatteryLifePercent = 80;
  power.BatteryVoltage = 3900;
  power.BatteryCurrent = -120;
  power.BatteryAverageCurrent = -110;
  power.BatterymAHourConsumed = 400;
  power.BatteryTemperature = 25;
  memory = MEMORYSTATUS{sizeof(MEMORYSTATUS), 42, 134217728, 50331648, 0, 0, 0, 0};
  // The root must be put in by hand because Make does not create it, and Parent needs it for
  // anything placed at the top level.
  impl_->files[u""] = Impl::Node{u"", true, false, {}};
  AddFile(names::kSelfPath);
  AddFile(names::kCellPath);
  AddFolder(u"\\Storage Card", true);
  // Shifting by 20 turns mebibytes into bytes: 64 << 20 is 67108864 free out of 268435456 in
  // total. The card has its own figures, so paths below it do not use the root's.
  SetSpace(u"\\", 64ull << 20, 256ull << 20);
  SetSpace(u"\\Storage Card", 1500ull << 20, 1900ull << 20);
}

TestDevice::~TestDevice() {
  // The callback may still be using this device, and destroying a joinable std::thread would
  // terminate the program.
  impl_->JoinRadio();
  g_device = impl_->previous;
}

HINSTANCE TestDevice::instance() const { return impl_->ws.instance(); }

// --- Registry helpers ---

void TestDevice::CreateKey(HKEY hive, std::u16string_view key) {
  // These helpers go straight to the registry, so they leave no journal line and are not subject
  // to FailOpen or FailWrite.
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  impl_->registry.CreateKey(hive, key);
}
void TestDevice::SetNumber(HKEY hive, std::u16string_view key, std::u16string_view name,
                           DWORD v) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  impl_->registry.SetValue(hive, key, name, REG_DWORD,
                           std::span<const BYTE>(reinterpret_cast<const BYTE*>(&v), 4));
}
void TestDevice::SetText(HKEY hive, std::u16string_view key, std::u16string_view name,
                         std::u16string_view text) {
  // The view need not be zero-terminated, so a copy supplies the terminator that is stored with
  // the text. "ab" takes (2 + 1) * 2 = 6 bytes and an empty text takes 2.
  std::u16string z(text);
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  impl_->registry.SetValue(
      hive, key, name, REG_SZ,
      std::span<const BYTE>(reinterpret_cast<const BYTE*>(z.c_str()), (z.size() + 1) * 2));
}
void TestDevice::SetBinary(HKEY hive, std::u16string_view key, std::u16string_view name,
                           std::vector<BYTE> bytes) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  impl_->registry.SetValue(hive, key, name, REG_BINARY, bytes);
}
// Decides by size and not by type: any value of exactly four bytes is read as a number, and a
// missing or differently sized one gives nothing.
std::optional<DWORD> TestDevice::Number(HKEY hive, std::u16string_view key,
                                        std::u16string_view name) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  auto v = impl_->Get(hive, key, name);
  if (!v || v->data.size() != 4) return std::nullopt;
  DWORD out;
  std::memcpy(&out, v->data.data(), 4);
  return out;
}
std::optional<std::u16string> TestDevice::Text(HKEY hive, std::u16string_view key,
                                               std::u16string_view name) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  auto v = impl_->Get(hive, key, name);
  if (!v || v->type != REG_SZ) return std::nullopt;
  // Copied into a properly aligned string. An odd last byte is dropped, and the result is then cut
  // to the length TerminatedLength finds.
  std::u16string s(v->data.size() / 2, u'\0');
  std::memcpy(s.data(), v->data.data(), s.size() * 2);
  s.resize(TerminatedLength(s.data(), s.size()));
  return s;
}
// Returns the stored bytes whatever the type, so a text value includes its terminator here.
std::optional<std::vector<BYTE>> TestDevice::Binary(HKEY hive, std::u16string_view key,
                                                    std::u16string_view name) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  auto v = impl_->Get(hive, key, name);
  if (!v) return std::nullopt;
  return v->data;
}
void TestDevice::Delete(HKEY hive, std::u16string_view key, std::u16string_view name) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  impl_->registry.DeleteValue(hive, key, name);
}
void TestDevice::DeleteKey(HKEY hive, std::u16string_view key) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  impl_->registry.DeleteKey(hive, key);
}
void TestDevice::SetState(std::u16string_view name, DWORD v) {
  SetNumber(HKEY_CURRENT_USER, names::kStateKey, name, v);
}
void TestDevice::SetStateText(std::u16string_view name, std::u16string_view text) {
  SetText(HKEY_CURRENT_USER, names::kStateKey, name, text);
}
std::optional<DWORD> TestDevice::State(std::u16string_view name) {
  return Number(HKEY_CURRENT_USER, names::kStateKey, name);
}
std::optional<std::u16string> TestDevice::StateText(std::u16string_view name) {
  return Text(HKEY_CURRENT_USER, names::kStateKey, name);
}

std::vector<TestDevice::Notification> TestDevice::Notifications() {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  std::vector<Notification> out;
  for (const auto& n : impl_->store->Notifications())
    out.push_back(Notification{FromUtf8(n.name), n.hive, n.subKey, n.value, FromUtf8(n.app)});
  return out;
}
// Reports the first start the store lists for the app, compared without regard to ASCII case, or
// nothing when there is none.
std::optional<std::string> TestDevice::TimedStart(std::u16string_view app) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  for (const auto& t : impl_->store->TimedStarts())
    if (SameText(FromUtf8(t.app), app)) return host::FormatLocalTime(t.at);
  return std::nullopt;
}
std::vector<LONG> TestDevice::EventStarts(std::u16string_view app) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  std::vector<LONG> out;
  for (const auto& e : impl_->store->EventStarts())
    if (SameText(FromUtf8(e.app), app)) out.push_back(e.event);
  return out;
}
std::vector<std::u16string> TestDevice::QueuedStarts() {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  std::vector<std::u16string> out;
  for (const auto& q : impl_->store->QueuedStarts()) out.push_back(FromUtf8(q.commandLine));
  return out;
}

// Lets okCount opens through, then fails every later one as if the key were missing. Calling it
// again for the same key replaces the count.
void TestDevice::FailOpen(HKEY hive, std::u16string_view key, int okCount) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  impl_->failOpen[Impl::FailureKey(hive, key)] = okCount;
}
// Matches the value name alone, so writes of that name are counted and failed together across all
// keys.
void TestDevice::FailWrite(std::u16string_view name, int okCount) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  impl_->failWrite[Folded(name)] = okCount;
}

// --- Time helpers ---

void TestDevice::SetClock(int year, int month, int day, int hour, int minute, int second,
                          int ms) {
  // Sets only the calendar clock. The tick count stays as it was, which is how a user changing the
  // time looks to code that measures by ticks.
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(year);
  t.wMonth = static_cast<WORD>(month);
  t.wDay = static_cast<WORD>(day);
  t.wHour = static_cast<WORD>(hour);
  t.wMinute = static_cast<WORD>(minute);
  t.wSecond = static_cast<WORD>(second);
  t.wMilliseconds = static_cast<WORD>(ms);
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  CalendarToFileTime(t, &impl_->clock);
}
std::string TestDevice::Clock() {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  SYSTEMTIME t{};
  FileTimeToCalendar(impl_->clock, &t);
  return Stamp(t, true);
}
// Sets the counter alone, so a test can place it close to the 32-bit wrap without moving the date.
void TestDevice::SetTick(DWORD tick) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  impl_->tick = tick;
}
DWORD TestDevice::Tick() const { return impl_->tick; }
// Moves clock and tick as Sleep does, but leaves no journal line, does not add to the slept total
// and does not call onSleep.
void TestDevice::Advance(DWORD ms) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  impl_->MoveTime(ms);
}

// --- File helpers ---

void TestDevice::AddFolder(std::u16string_view path, bool mountedStorage) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  impl_->Make(path, true, mountedStorage);
}
void TestDevice::AddFile(std::u16string_view path, std::u16string_view text) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  // Creates missing parent folders too, unlike the device calls CreateDirectoryW and _wfopen.
  impl_->Make(path, false, false);
  // An existing file gets the new text in place of the old. A path that is already a folder stays
  // one and takes no text.
  if (auto* n = impl_->Find(path); n && !n->dir) n->text = text;
}
void TestDevice::RemovePath(std::u16string_view path) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  auto key = impl_->Key(path);
  // The root cannot be removed: its key is empty, so the prefix below would be a lone backslash
  // and match the entire file map.
  if (!key || key->empty()) return;
  for (auto it = impl_->files.begin(); it != impl_->files.end();) {
    // Takes the node and everything below it. The added backslash keeps neighbors apart, so
    // removing "\a" leaves "\ab" alone.
    if (it->first == *key || it->first.starts_with(*key + u"\\")) it = impl_->files.erase(it);
    else ++it;
  }
}
bool TestDevice::Exists(std::u16string_view path) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  return impl_->Find(path) != nullptr;
}
std::optional<std::u16string> TestDevice::FileText(std::u16string_view path) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  auto* n = impl_->Find(path);
  if (!n || n->dir) return std::nullopt;
  return n->text;
}
// Ordered by folded path but shown in original spelling; the root is left out.
std::vector<std::u16string> TestDevice::Paths() {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  std::vector<std::u16string> out;
  for (const auto& [key, node] : impl_->files)
    if (!key.empty()) out.push_back(node.path);
  return out;
}
void TestDevice::SetSpace(std::u16string_view path, std::uint64_t free, std::uint64_t total) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  if (auto key = impl_->Key(path)) impl_->spaces[*key] = Impl::Space{free, total};
}

// --- Process helpers ---

void TestDevice::AddProcess(std::u16string_view name, DWORD id, std::optional<DWORD> endsAfter) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  // An end time takes effect only through WaitForSingleObject. Ids are not checked for duplicates,
  // and lookups by id find the process added first.
  Process p;
  p.name = name;
  p.id = id;
  p.endsAfter = endsAfter;
  impl_->processes.push_back(p);
}
std::vector<TestDevice::Process> TestDevice::Processes() {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  return impl_->processes;
}
std::vector<TestDevice::Launch> TestDevice::Launches() {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  return impl_->launches;
}
std::vector<DWORD> TestDevice::LockCalls() {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  return impl_->lockCalls;
}

// --- Window helpers ---

void TestDevice::HoldMarker(std::u16string_view className, std::u16string_view title) {
  std::lock_guard<std::mutex> g(impl_->marker.mu);
  // Upper-cased to match the form in which the window system hands names to the marker. The count
  // is set and not raised, so one ReleaseMarker ends any number of holds.
  impl_->marker.elsewhere[{Upper(className), Upper(title)}] = 1;
}
void TestDevice::ReleaseMarker(std::u16string_view className, std::u16string_view title) {
  std::lock_guard<std::mutex> g(impl_->marker.mu);
  impl_->marker.elsewhere.erase({Upper(className), Upper(title)});
}
std::vector<TestDevice::MessageBoxCall> TestDevice::MessageBoxes() {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  return impl_->messageBoxes;
}

// --- Journal ---

std::vector<std::string> TestDevice::Journal() {
  std::lock_guard<std::mutex> g(impl_->journalMu);
  return impl_->journal;
}
std::vector<std::string> TestDevice::JournalLines(std::string_view prefix) {
  // The braces select the list overload, which holds the actual filter.
  return JournalLines({prefix});
}
std::vector<std::string> TestDevice::JournalLines(
    std::initializer_list<std::string_view> prefixes) {
  std::vector<std::string> out;
  for (const auto& line : Journal())
    for (auto p : prefixes)
      if (line.starts_with(p)) {
        out.push_back(line);
        // A line that fits several prefixes is still listed once, and lines keep their order in
        // the journal.
        break;
      }
  return out;
}
void TestDevice::ClearJournal() {
  std::lock_guard<std::mutex> g(impl_->journalMu);
  impl_->journal.clear();
}
void TestDevice::Note(std::string line) { impl_->Log(std::move(line)); }

// --- Platform: registry ---

LONG TestDevice::RegOpenKeyExW(HKEY hive, std::u16string_view subKey, DWORD options, DWORD sam,
                               HKEY* out) {
  // Logged before the outcome is known, so failed opens appear in the journal as well.
  impl_->Log("RegOpenKeyExW " + HiveName(hive) + " " + ToUtf8(subKey));
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  // Checked before the registry is asked, so an injected failure opens nothing. FailureKey
  // includes the hive, so a key opened relative to another handle is counted under that handle's
  // number.
  if (Impl::FailureDue(impl_->failOpen, Impl::FailureKey(hive, subKey))) {
    if (out) *out = 0;  // as a failed open of the registry's own
    return ERROR_FILE_NOT_FOUND;
  }
  std::u16string_view bare = subKey;
  if (!bare.empty() && bare[0] == u'\\') bare.remove_prefix(1);
  LONG rc = impl_->registry.RegOpenKeyExW(hive, subKey, options, sam, out);
  // Remembers the name for the journal lines of flush and close, which receive only the handle.
  // The leading backslash is dropped so both spellings log alike.
  if (rc == ERROR_SUCCESS && out) impl_->keyNames[*out] = HiveName(hive) + "\\" + ToUtf8(bare);
  return rc;
}

LONG TestDevice::RegQueryValueExW(HKEY key, std::u16string_view name, DWORD* type, BYTE* data,
                                  DWORD* size) {
  impl_->Log("RegQueryValueExW " + ToUtf8(name));
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  return impl_->registry.RegQueryValueExW(key, name, type, data, size);
}

LONG TestDevice::RegSetValueExW(HKEY key, std::u16string_view name, DWORD reserved, DWORD type,
                                const BYTE* data, DWORD size) {
  std::string line = "RegSetValueExW " + ToUtf8(name) + " ";
  // Data the registry refuses to read (ERROR_NOACCESS) is not read here either.
  if (reinterpret_cast<std::uintptr_t>(data) >> 16 == 0) {
    line += "hex";
  } else if (type == REG_DWORD && size == 4) {
    DWORD v;
    // Copied byte by byte because the caller's buffer need not be aligned for a DWORD.
    std::memcpy(&v, data, 4);
    // Four-byte numbers are logged in decimal, text in quotes, and anything else, including text
    // with an odd byte count, as hex digits.
    line += std::to_string(v);
  } else if (type == REG_SZ && size % 2 == 0) {
    std::u16string s(size / 2, u'\0');
    std::memcpy(s.data(), data, size);
    s.resize(TerminatedLength(s.data(), s.size()));
    line += "\"" + Escaped(s) + "\"";
  } else {
    line += "hex " + Hex(data, size);
  }
  impl_->Log(line);
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  // Tested after logging, so the journal shows the attempted write while the registry keeps its
  // old value.
  if (Impl::FailureDue(impl_->failWrite, Folded(name))) return ERROR_FILE_NOT_FOUND;
  return impl_->registry.RegSetValueExW(key, name, reserved, type, data, size);
}

LONG TestDevice::RegFlushKey(HKEY key) {
  // Here the lock comes before the log line, because KeyName reads the handle table that it
  // guards.
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  impl_->Log("RegFlushKey " + impl_->KeyName(key));
  return impl_->registry.RegFlushKey(key);
}

LONG TestDevice::RegCloseKey(HKEY key) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  // The name is looked up while the handle is still known; it is forgotten only after a successful
  // close.
  impl_->Log("RegCloseKey " + impl_->KeyName(key));
  LONG rc = impl_->registry.RegCloseKey(key);
  if (rc == ERROR_SUCCESS) impl_->keyNames.erase(key);
  return rc;
}

HRESULT TestDevice::RegistryNotifyApp(HKEY hive, std::u16string_view subKey,
                                      std::u16string_view valueName, std::u16string_view name,
                                      std::u16string_view app, std::u16string_view windowClass,
                                      std::u16string_view windowName, UINT msg, DWORD flags,
                                      const void* condition) {
  impl_->Log("RegistryNotifyApp " + HiveName(hive) + " " + ToUtf8(subKey) + " " +
             ToUtf8(valueName) + " " + ToUtf8(name) + " " + ToUtf8(app));
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  return impl_->registry.RegistryNotifyApp(hive, subKey, valueName, name, app, windowClass,
                                           windowName, msg, flags, condition);
}

HRESULT TestDevice::RegistryStopNotification(std::u16string_view name) {
  impl_->Log("RegistryStopNotification " + ToUtf8(name));
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  return impl_->registry.RegistryStopNotification(name);
}

BOOL TestDevice::CeRunAppAtTime(std::u16string_view app, const SYSTEMTIME* time) {
  // A null time is logged as "none" and still passed on, so the registry decides the result.
  impl_->Log("CeRunAppAtTime " + ToUtf8(app) + " " + (time ? Stamp(*time, false) : "none"));
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  return impl_->registry.CeRunAppAtTime(app, time);
}

BOOL TestDevice::CeRunAppAtEvent(std::u16string_view app, LONG event) {
  impl_->Log("CeRunAppAtEvent " + ToUtf8(app) + " " + std::to_string(event));
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  return impl_->registry.CeRunAppAtEvent(app, event);
}

// --- Platform: time ---

void TestDevice::GetLocalTime(SYSTEMTIME* out) {
  impl_->Log("GetLocalTime");
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  FileTimeToCalendar(impl_->clock, out);
}
// This and the two functions below are pure conversions on their arguments, so they need neither
// the lock nor a journal line.
BOOL TestDevice::SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  std::uint64_t v;
  if (!st || !ft || !CalendarToFileTime(*st, &v)) return 0;
  *ft = ToFileTime(v);
  return 1;
}
BOOL TestDevice::FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  return ft && st && FileTimeToCalendar(ToU64(*ft), st) ? 1 : 0;
}
LONG TestDevice::CompareFileTime(const FILETIME* a, const FILETIME* b) {
  std::uint64_t x = ToU64(*a), y = ToU64(*b);
  // Compares the joined 64-bit values. Their difference would not fit in a LONG, so the order is
  // chosen explicitly.
  return x < y ? -1 : x > y ? 1 : 0;
}
DWORD TestDevice::GetTickCount() {
  impl_->Log("GetTickCount");
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  return impl_->tick;
}
// Returns at once in real time and moves the simulated clock and tick by the given amount.
void TestDevice::Sleep(DWORD ms) {
  impl_->Log("Sleep " + std::to_string(ms));
  DWORD total;
  {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    impl_->MoveTime(ms);
    total = impl_->slept += ms;
  }
  // Called after the lock is released, so the hook can change the device without keeping other
  // threads waiting. It gets the running total: two sleeps of 500 give 500 and then 1000.
  if (onSleep) onSleep(total);
}

// --- Platform: power and memory ---

DWORD TestDevice::GetSystemPowerStatusEx2(SYSTEM_POWER_STATUS_EX2* out, DWORD length,
                                          BOOL update) {
  impl_->Log("GetSystemPowerStatusEx2");
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  // A return of 0 means failure, and success returns the size written. A buffer shorter than the
  // structure is refused so that nothing is written past its end.
  if (powerStatusFails || !out || length < sizeof(SYSTEM_POWER_STATUS_EX2)) return 0;
  *out = power;
  return sizeof(SYSTEM_POWER_STATUS_EX2);
}
DWORD TestDevice::GetSystemPowerState(char16_t* name, DWORD nameChars, DWORD* flags) {
  impl_->Log("GetSystemPowerState");
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  if (!powerStateName) return ERROR_INVALID_PARAMETER;
  // The check for a positive length matters because nameChars - 1 would otherwise wrap to a huge
  // value. A longer name is cut to fit and still terminated, so 4 characters of space hold 3 of
  // the name.
  if (name && nameChars > 0) {
    std::size_t n = std::min<std::size_t>(powerStateName->size(), nameChars - 1);
    std::copy_n(powerStateName->data(), n, name);
    name[n] = 0;
  }
  if (flags) *flags = powerStateFlags;
  return ERROR_SUCCESS;
}
DWORD TestDevice::GetDevicePower(std::u16string_view device, DWORD deviceFlags,
                                 CEDEVICE_POWER_STATE* state) {
  impl_->Log("GetDevicePower " + ToUtf8(device));
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  // An unknown device, other flags, no backlight state set by the test and a null output all give
  // the same error.
  if (!SameText(device, names::kBacklightDevice) || deviceFlags != POWER_NAME || !backlight ||
      !state)
    return ERROR_FILE_NOT_FOUND;
  *state = *backlight;
  return ERROR_SUCCESS;
}
void TestDevice::GlobalMemoryStatus(MEMORYSTATUS* out) {
  impl_->Log("GlobalMemoryStatus");
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  if (!out) return;
  *out = memory;
  // Set after the copy, so a test that replaces the whole memory structure need not fill in the
  // length.
  out->dwLength = sizeof(MEMORYSTATUS);
}

// --- Platform: files ---

BOOL TestDevice::CreateDirectoryW(std::u16string_view path, const void* security) {
  impl_->Log("CreateDirectoryW " + ToUtf8(path));
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  // The parent is required here because Make would otherwise create the missing folders itself. An
  // existing file of the same name also makes the call fail.
  if (impl_->Find(path) || !impl_->Parent(path)) return 0;
  impl_->Make(path, true, false);
  return 1;
}

FileHandle TestDevice::_wfopen(std::u16string_view path, std::u16string_view mode) {
  impl_->Log("_wfopen " + ToUtf8(path) + " " + ToUtf8(mode));
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  // Only these two exact modes are known; any other gives a null file handle.
  if (mode != u"w" && mode != u"a") return 0;
  auto* node = impl_->Find(path);
  if (node && node->dir) return 0;
  if (!node) {
    if (!impl_->Parent(path)) return 0;
    impl_->Make(path, false, false);
    node = impl_->Find(path);
  }
  // Both modes write at the end, as fputws only appends; "w" differs in emptying the file on
  // opening.
  if (mode == u"w") node->text.clear();
  FileHandle h = impl_->NewHandle();
  // Dereferencing is fine at this point: an unusable path has neither a node nor a parent and has
  // already returned.
  impl_->open[h] = *impl_->Key(path);
  return h;
}

int TestDevice::fputws(std::u16string_view text, FileHandle file) {
  impl_->Log("fputws " + Escaped(text));
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  auto it = impl_->open.find(file);
  if (it == impl_->open.end()) return -1;
  // Looked up on each write, so writing fails once the file has been removed, even though the
  // handle itself is still open.
  auto node = impl_->files.find(it->second);
  if (node == impl_->files.end()) return -1;
  node->second.text += text;
  return 0;
}

int TestDevice::fclose(FileHandle file) {
  impl_->Log("fclose");
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  return impl_->open.erase(file) ? 0 : -1;
}

BOOL TestDevice::GetDiskFreeSpaceExW(std::u16string_view path, std::uint64_t* freeToCaller,
                                     std::uint64_t* total, std::uint64_t* totalFree) {
  impl_->Log("GetDiskFreeSpaceExW " + ToUtf8(path));
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  auto parts = Components(path);
  if (!parts || !impl_->Find(path)) return 0;
  // Starts at the full path and goes up to the root; the decrement inside the test lets the
  // unsigned n reach 0. For "\Storage Card\logs" it tries that path, then "\storage card", whose
  // figures it returns without reaching the root's.
  for (std::size_t n = parts->size() + 1; n-- > 0;) {
    auto it = impl_->spaces.find(Folded(Join(*parts, n)));
    if (it == impl_->spaces.end()) continue;
    if (freeToCaller) *freeToCaller = it->second.free;
    if (total) *total = it->second.total;
    if (totalFree) *totalFree = it->second.free;
    return 1;
  }
  return 0;
}

HANDLE TestDevice::FindFirstFileW(std::u16string_view pattern, WIN32_FIND_DATAW* out) {
  impl_->Log("FindFirstFileW " + ToUtf8(pattern));
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  auto parts = Components(pattern);
  if (!parts || parts->empty() || !out) return INVALID_HANDLE_VALUE;
  // Wildcards work in the last component only; the folder before it is looked up literally.
  std::u16string last = parts->back();
  auto folder = impl_->files.find(Folded(Join(*parts, parts->size() - 1)));
  if (folder == impl_->files.end() || !folder->second.dir) return INVALID_HANDLE_VALUE;
  // For the root the folder key is empty, so the prefix is a single backslash.
  std::u16string prefix = folder->first + u"\\";
  Impl::Search search;
  for (const auto& [key, node] : impl_->files) {
    // A further backslash after the prefix means a deeper level, so only direct children are
    // considered.
    if (!key.starts_with(prefix) || key.find(u'\\', prefix.size()) != std::u16string::npos)
      continue;
    if (Matches(last, node.path.substr(node.path.rfind(u'\\') + 1)))
      search.entries.push_back(impl_->Entry(node));
  }
  // No match gives INVALID_HANDLE_VALUE and not 0, so callers must test for that value. No search
  // is stored, so there is nothing to close.
  if (search.entries.empty()) return INVALID_HANDLE_VALUE;
  *out = search.entries[0];
  // The first entry has just been handed out, so FindNextFileW continues with the second.
  search.next = 1;
  HANDLE h = impl_->NewHandle();
  impl_->searches[h] = std::move(search);
  return h;
}

BOOL TestDevice::FindNextFileW(HANDLE search, WIN32_FIND_DATAW* out) {
  impl_->Log("FindNextFileW");
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  auto it = impl_->searches.find(search);
  if (it == impl_->searches.end() || !out || it->second.next >= it->second.entries.size())
    return 0;
  *out = it->second.entries[it->second.next++];
  return 1;
}

BOOL TestDevice::FindClose(HANDLE search) {
  impl_->Log("FindClose");
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  return impl_->searches.erase(search) ? 1 : 0;
}

// --- Platform: processes ---

HANDLE TestDevice::CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
  impl_->Log("CreateToolhelp32Snapshot");
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  if (!(flags & TH32CS_SNAPPROCESS)) return INVALID_HANDLE_VALUE;
  Impl::Snapshot snap;
  // Copies the running processes, so one that ends afterwards still appears when the snapshot is
  // walked.
  for (const auto& p : impl_->processes)
    if (p.running) snap.list.push_back(p);
  HANDLE h = impl_->NewHandle();
  impl_->snapshots[h] = std::move(snap);
  return h;
}

namespace {
// Shared by both walking calls, which hold the lock. The caller must set dwSize beforehand,
// otherwise the call fails; first rewinds, so a snapshot can be walked again.
BOOL FillEntry(TestDevice::Impl& impl, HANDLE snapshot, PROCESSENTRY32W* entry, bool first) {
  auto it = impl.snapshots.find(snapshot);
  if (it == impl.snapshots.end() || !entry || entry->dwSize != sizeof(PROCESSENTRY32W)) return 0;
  if (first) it->second.next = 0;
  if (it->second.next >= it->second.list.size()) return 0;
  const auto& p = it->second.list[it->second.next++];
  *entry = PROCESSENTRY32W{};
  // Restored after the clearing above, so the same structure can go straight into the next call.
  entry->dwSize = sizeof(PROCESSENTRY32W);
  entry->th32ProcessID = p.id;
  entry->cntThreads = 1;
  std::size_t n = std::min<std::size_t>(p.name.size(), 259);
  std::copy_n(p.name.data(), n, entry->szExeFile);
  return 1;
}
}  // namespace

BOOL TestDevice::Process32First(HANDLE snapshot, PROCESSENTRY32W* entry) {
  impl_->Log("Process32First");
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  return FillEntry(*impl_, snapshot, entry, true);
}
BOOL TestDevice::Process32Next(HANDLE snapshot, PROCESSENTRY32W* entry) {
  impl_->Log("Process32Next");
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  return FillEntry(*impl_, snapshot, entry, false);
}

// Failure is reported as 0, unlike snapshots and searches. An ended process cannot be opened,
// though handles obtained earlier keep working.
HANDLE TestDevice::OpenProcess(DWORD access, BOOL inherit, DWORD processId) {
  impl_->Log("OpenProcess " + std::to_string(processId));
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  auto* p = impl_->ProcessById(processId);
  if (!p || !p->running) return 0;
  HANDLE h = impl_->NewHandle();
  impl_->processHandles[h] = processId;
  return h;
}

BOOL TestDevice::TerminateProcess(HANDLE process, DWORD exitCode) {
  // Locked before logging, since the id in the journal line comes from the handle table. An
  // unknown handle is logged as 0, and 0 is therefore not usable as a process id here.
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  auto it = impl_->processHandles.find(process);
  DWORD id = it == impl_->processHandles.end() ? 0 : it->second;
  impl_->Log("TerminateProcess " + std::to_string(id));
  auto* p = id ? impl_->ProcessById(id) : nullptr;
  if (!p || !p->running) return 0;
  p->running = false;
  p->terminatedWith = exitCode;
  return 1;
}

BOOL TestDevice::CloseHandle(HANDLE handle) {
  impl_->Log("CloseHandle");
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  // Handles come from one counter, so at most one of the two erasures can succeed. Closing a
  // second time returns 0.
  return impl_->processHandles.erase(handle) || impl_->snapshots.erase(handle) ? 1 : 0;
}

// Waits in simulated time. With endsAfter at 500, a wait of 200 times out and leaves 300; a
// following wait of 400 then moves time by only 300 and reports the end. Sleep and Advance do not
// shorten endsAfter.
DWORD TestDevice::WaitForSingleObject(HANDLE handle, DWORD ms) {
  impl_->Log("WaitForSingleObject " + std::to_string(ms));
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  auto it = impl_->processHandles.find(handle);
  if (it == impl_->processHandles.end()) return WAIT_FAILED;
  auto* p = impl_->ProcessById(it->second);
  if (!p || !p->running) return WAIT_OBJECT_0;
  if (p->endsAfter && *p->endsAfter <= ms) {
    impl_->MoveTime(*p->endsAfter);
    p->running = false;
    return WAIT_OBJECT_0;
  }
  if (ms == INFINITE) return WAIT_FAILED;  // would never return on the device
  impl_->MoveTime(ms);
  // Cannot go below zero, as an end within the wait was handled above.
  if (p->endsAfter) *p->endsAfter -= ms;
  return WAIT_TIMEOUT;
}

BOOL TestDevice::ShellExecuteEx(SHELLEXECUTEINFOW* info) {
  if (!info) return 0;
  std::u16string file = info->lpFile ? info->lpFile : u"";
  std::u16string params = info->lpParameters ? info->lpParameters : u"";
  impl_->Log("ShellExecuteEx " + ToUtf8(file) + " " + ToUtf8(params));
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  // Cleared first, so a failed launch or one without the handle flag leaves no old handle for the
  // caller to close.
  info->hProcess = 0;
  auto* node = impl_->Find(file);
  if (!node || node->dir) return 0;
  Process p;
  // Taken from the stored path, so the process shows the file's own spelling and not the one used
  // in the call.
  p.name = node->path.substr(node->path.rfind(u'\\') + 1);
  p.id = impl_->nextPid++;
  p.endsAfter = launchEndsAfter;
  impl_->processes.push_back(p);
  impl_->launches.push_back(
      Launch{file, params, info->lpVerb ? std::u16string(info->lpVerb) : u"", p.id});
  // The handle exists only when asked for, and the caller then has to pass it to CloseHandle. The
  // launch is recorded either way.
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
    info->hProcess = impl_->NewHandle();
    impl_->processHandles[info->hProcess] = p.id;
  }
  return 1;
}

// --- Platform: libraries ---

HMODULE TestDevice::LoadLibraryW(std::u16string_view name) {
  impl_->Log("LoadLibraryW " + ToUtf8(name));
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  // Presence is read on each call, so a test can make a library appear or vanish between loads.
  if (SameText(name, names::kShellLibrary)) return lockServicePresent ? kShellModule : 0;
  if (SameText(name, names::kRadioLibrary)) return radioPresent ? kRadioModule : 0;
  return 0;
}

FARPROC TestDevice::GetProcAddressW(HMODULE module, WORD ordinal) {
  std::string lib = module == kShellModule   ? ToUtf8(names::kShellLibrary)
                    : module == kRadioModule ? ToUtf8(names::kRadioLibrary)
                                             : "?";
  impl_->Log("GetProcAddressW " + lib + " " + std::to_string(ordinal));
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  // Checked apart from the library's presence, so a test can have the library load while the entry
  // is missing.
  if (module == kShellModule && ordinal == names::kDeviceLockOrdinal && lockEntryPresent)
    return reinterpret_cast<FARPROC>(static_cast<DeviceLockEntry>(&DeviceLock));
  if (module == kRadioModule) {
    if (ordinal == names::kRilInitializeOrdinal)
      return reinterpret_cast<FARPROC>(static_cast<zrv::RilInitialize>(&RilInitialize));
    if (ordinal == names::kRilCellTowerOrdinal)
      return reinterpret_cast<FARPROC>(static_cast<zrv::RilGetCellTowerInfo>(&RilGetCellTowerInfo));
    if (ordinal == names::kRilDeinitializeOrdinal)
      return reinterpret_cast<FARPROC>(static_cast<zrv::RilDeinitialize>(&RilDeinitialize));
  }
  return nullptr;
}

BOOL TestDevice::FreeLibrary(HMODULE module) {
  std::string lib = module == kShellModule   ? ToUtf8(names::kShellLibrary)
                    : module == kRadioModule ? ToUtf8(names::kRadioLibrary)
                                             : "?";
  impl_->Log("FreeLibrary " + lib);
  // Loads are not counted, so releasing changes no state and the journal is where a test sees
  // whether loads and releases balance.
  return module == kShellModule || module == kRadioModule ? 1 : 0;
}

// --- Platform: resources, windows, shell (the in-process window system) ---

int TestDevice::LoadStringW(HINSTANCE instance, UINT id, char16_t* buffer, int maxChars) {
  // From here to the end, calls to the window system are made without holding mu. Window and
  // dialog procedures run from inside them and can use the device, and other threads are not
  // locked out meanwhile.
  impl_->Log("LoadStringW " + std::to_string(id));
  return impl_->ws.LoadStringW(instance, id, buffer, maxChars);
}
HICON TestDevice::LoadIconW(HINSTANCE instance, UINT id) {
  impl_->Log("LoadIconW " + std::to_string(id));
  return impl_->ws.LoadIconW(instance, id);
}
HBRUSH TestDevice::GetStockObject(int object) {
  impl_->Log("GetStockObject " + std::to_string(object));
  return impl_->ws.GetStockObject(object);
}
HACCEL TestDevice::LoadAcceleratorsW(HINSTANCE instance, UINT id) {
  impl_->Log("LoadAcceleratorsW " + std::to_string(id));
  return impl_->ws.LoadAcceleratorsW(instance, id);
}
HRSRC TestDevice::FindResourceW(HINSTANCE instance, UINT id, DWORD type) {
  impl_->Log("FindResourceW " + std::to_string(id) + " " + std::to_string(type));
  return impl_->ws.FindResourceW(instance, id, type);
}
std::span<const BYTE> TestDevice::LoadResource(HINSTANCE instance, HRSRC resource) {
  impl_->Log("LoadResource");
  return impl_->ws.LoadResource(instance, resource);
}
HWND TestDevice::FindWindowW(std::u16string_view className, std::u16string_view title) {
  impl_->Log("FindWindowW " + ToUtf8(className) + " " + ToUtf8(title));
  return impl_->ws.FindWindowW(className, title);
}
ATOM TestDevice::RegisterClassW(const WNDCLASSW* wc) {
  impl_->Log("RegisterClassW " + (wc && wc->lpszClassName ? ToUtf8(wc->lpszClassName) : ""));
  return impl_->ws.RegisterClassW(wc);
}
HWND TestDevice::CreateWindowExW(DWORD exStyle, std::u16string_view className,
                                 std::u16string_view title, DWORD style, int x, int y, int width,
                                 int height, HWND parent, std::uintptr_t menu,
                                 HINSTANCE instance, void* param) {
  impl_->Log("CreateWindowExW " + ToUtf8(className) + " " + ToUtf8(title));
  return impl_->ws.CreateWindowExW(exStyle, className, title, style, x, y, width,
                                             height, parent, menu, instance, param);
}
LRESULT TestDevice::DefWindowProcW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  impl_->Log("DefWindowProcW " + std::to_string(msg));
  return impl_->ws.DefWindowProcW(window, msg, wParam, lParam);
}
BOOL TestDevice::DestroyWindow(HWND window) {
  impl_->Log("DestroyWindow");
  return impl_->ws.DestroyWindow(window);
}
BOOL TestDevice::ShowWindow(HWND window, int cmd) {
  impl_->Log("ShowWindow " + std::to_string(cmd));
  return impl_->ws.ShowWindow(window, cmd);
}
BOOL TestDevice::SetForegroundWindow(HWND window) {
  impl_->Log("SetForegroundWindow");
  return impl_->ws.SetForegroundWindow(window);
}
void TestDevice::PostQuitMessage(int exitCode) {
  impl_->Log("PostQuitMessage " + std::to_string(exitCode));
  impl_->ws.PostQuitMessage(exitCode);
}
LRESULT TestDevice::SendMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  impl_->Log("SendMessageW " + std::to_string(msg));
  return impl_->ws.SendMessageW(window, msg, wParam, lParam);
}
BOOL TestDevice::PostMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  impl_->Log("PostMessageW " + std::to_string(msg));
  return impl_->ws.PostMessageW(window, msg, wParam, lParam);
}
BOOL TestDevice::GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
  impl_->Log("GetMessageW");
  return impl_->ws.GetMessageW(msg, window, filterMin, filterMax);
}
int TestDevice::TranslateAcceleratorW(HWND window, HACCEL table, MSG* msg) {
  impl_->Log("TranslateAcceleratorW");
  return impl_->ws.TranslateAcceleratorW(window, table, msg);
}
BOOL TestDevice::TranslateMessage(const MSG* msg) {
  impl_->Log("TranslateMessage");
  return impl_->ws.TranslateMessage(msg);
}
LRESULT TestDevice::DispatchMessageW(const MSG* msg) {
  // A null message is logged as 0 and still forwarded.
  impl_->Log("DispatchMessageW " + std::to_string(msg ? msg->message : 0));
  return impl_->ws.DispatchMessageW(msg);
}
HDC TestDevice::BeginPaint(HWND window, PAINTSTRUCT* ps) {
  impl_->Log("BeginPaint");
  return impl_->ws.BeginPaint(window, ps);
}
BOOL TestDevice::EndPaint(HWND window, const PAINTSTRUCT* ps) {
  impl_->Log("EndPaint");
  return impl_->ws.EndPaint(window, ps);
}
int TestDevice::MessageBoxW(HWND owner, std::u16string_view text, std::u16string_view caption,
                            UINT type) {
  impl_->Log("MessageBoxW \"" + Escaped(caption) + "\" \"" + Escaped(text) + "\"");
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  // Recorded here and not shown through the window system, so a test never waits for a user; the
  // answer is IDOK whatever buttons the type asks for.
  impl_->messageBoxes.push_back(MessageBoxCall{std::u16string(text), std::u16string(caption), type});
  return IDOK;
}
std::intptr_t TestDevice::DialogBoxIndirectParamW(HINSTANCE instance,
                                                  std::span<const BYTE> dialogTemplate,
                                                  HWND owner, DLGPROC proc, LPARAM param) {
  impl_->Log("DialogBoxIndirectParamW");
  return impl_->ws.DialogBoxIndirectParamW(instance, dialogTemplate, owner, proc,
                                                     param);
}
BOOL TestDevice::EndDialog(HWND dialog, std::intptr_t result) {
  impl_->Log("EndDialog " + std::to_string(result));
  return impl_->ws.EndDialog(dialog, result);
}
BOOL TestDevice::SHInitExtraControls() {
  impl_->Log("SHInitExtraControls");
  return impl_->ws.SHInitExtraControls();
}
BOOL TestDevice::SHCreateMenuBar(SHMENUBARINFO* info) {
  impl_->Log("SHCreateMenuBar " + std::to_string(info ? info->nToolBarId : 0));
  return impl_->ws.SHCreateMenuBar(info);
}
BOOL TestDevice::SHHandleWMActivate(HWND window, WPARAM wParam, LPARAM lParam,
                                    SHACTIVATEINFO* info, DWORD flags) {
  impl_->Log("SHHandleWMActivate");
  return impl_->ws.SHHandleWMActivate(window, wParam, lParam, info, flags);
}
BOOL TestDevice::SHHandleWMSettingChange(HWND window, WPARAM wParam, LPARAM lParam,
                                         SHACTIVATEINFO* info) {
  impl_->Log("SHHandleWMSettingChange");
  return impl_->ws.SHHandleWMSettingChange(window, wParam, lParam, info);
}
BOOL TestDevice::SHInitDialog(SHINITDLGINFO* info) {
  impl_->Log("SHInitDialog");
  return impl_->ws.SHInitDialog(info);
}

}  // namespace zrv::test
