/*
 * Emulates part of the Windows windowing API inside one process: window records, a message queue
 * per thread, modal dialogs and resource lookup. Messages reach a procedure through Deliver,
 * called directly on the window's own thread or by way of Retrieve, which empties the thread's
 * sent queue before it looks at posted messages and then at a pending quit. One mutex guards
 * windows, queues and marker claims, and one condition variable wakes all waiters, which recheck
 * their own conditions. Procedures run with the mutex released because they call back into these
 * methods, so a window must be looked up again afterwards.
 */
#include "shared/posix/window_system.h"

#include <algorithm>

namespace zrv::host {

namespace {

// Handle ranges, apart so that a handle of one kind never passes for another.
constexpr HINSTANCE kInstance = 0x00400000;
constexpr HWND kFirstWindow = 0x00010010;
constexpr HWND kWindowStep = 0x10;  // window handles stay even: "handle | 1" must be told apart
constexpr HWND kForeignBase = 0x7F000000;
constexpr std::uintptr_t kIconBase = 0x00050000;
constexpr std::uintptr_t kBrushBase = 0x00060000;
constexpr std::uintptr_t kAccelBase = 0x00070000;
constexpr HDC kPaintDc = 0x00080001;
constexpr int kStockObjects = 20;

constexpr UINT kWmSysKeyDown = 0x0104;
constexpr UINT kWmSysChar = 0x0106;
constexpr BYTE kFShift = 0x04;
constexpr BYTE kFAlt = 0x10;
constexpr WORD kLastAccel = 0x80;
constexpr DWORD kWsVisible = 0x10000000;
constexpr DWORD kDsSetFont = 0x40;

// Only a to z change, whatever the locale; other letters must match exactly.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

std::u16string Fold(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = Upper(c);
  return out;
}

// Must agree with Fold: FindWindowW compares its own windows with this and asks the marker with
// folded names.
bool SameFolded(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char16_t x, char16_t y) { return Upper(x) == Upper(y); });
}

// Null gives an empty view, which RegisterClassW refuses. The view points into the caller's
// string, so it has to be copied to be kept.
std::u16string_view Terminated(const char16_t* s) {
  if (s == nullptr) return {};
  std::size_t n = 0;
  while (s[n] != 0) ++n;
  return {s, n};
}

// Reads little-endian fields of a resource, failing once past the end.
class Reader {
 public:
  explicit Reader(std::span<const BYTE> b) : b_(b) {}
  bool ok() const { return ok_; }
  WORD U16() {
    if (pos_ + 2 > b_.size()) return Fail();
    WORD v = static_cast<WORD>(b_[pos_] | (b_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  DWORD U32() {
    // Low word first: bytes 78 56 34 12 give 0x5678, then 0x1234, so 0x12345678. Separate
    // statements fix the order of the two reads, which a single expression would leave open.
    DWORD lo = U16();
    return lo | (DWORD{U16()} << 16);
  }
  std::int16_t S16() { return static_cast<std::int16_t>(U16()); }
  std::u16string Text() {
    std::u16string s;
    // The terminator is consumed too. Cut-off text ends the loop through ok_, and the caller sees
    // the failure there.
    for (WORD c = U16(); ok_ && c != 0; c = U16()) s.push_back(static_cast<char16_t>(c));
    return s;
  }
  // The first word selects the form: 0 is an empty field, 0xFFFF announces an ordinal in the next
  // word, and anything else begins a text.
  NameOrOrdinal NameOrOrd() {
    NameOrOrdinal n;
    std::size_t start = pos_;
    WORD first = U16();
    if (!ok_ || first == 0) return n;
    if (first == 0xFFFF) {
      n.ordinal = U16();
      return n;
    }
    // The word just read is the first character of the text, so Text has to start from it again.
    pos_ = start;
    n.text = Text();
    return n;
  }
  void Skip(std::size_t n) {
    if (pos_ + n > b_.size()) Fail();
    else pos_ += n;
  }
  // Counts from the start of the span: 26 moves to 28, and 28 stays. The clamp keeps the position
  // inside the bytes when they end before the boundary.
  void Align4() { pos_ = std::min(b_.size(), (pos_ + 3) & ~std::size_t{3}); }

 private:
  // Moving to the end makes later field reads fail as well, and ok_ is not set again, so callers
  // can read a run of fields and check ok() once.
  WORD Fail() {
    ok_ = false;
    pos_ = b_.size();
    return 0;
  }
  std::span<const BYTE> b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

std::optional<DialogTemplate> ParseDialogTemplate(std::span<const BYTE> bytes) {
  Reader r(bytes);
  DialogTemplate t;
  t.style = r.U32();
  if (r.ok() && t.style == 0xFFFF0001u) return std::nullopt;  // the extended form: not ours
  t.exStyle = r.U32();
  WORD count = r.U16();
  t.x = r.S16();
  t.y = r.S16();
  t.cx = r.S16();
  t.cy = r.S16();
  t.menu = r.NameOrOrd();
  t.windowClass = r.NameOrOrd();
  t.caption = r.Text();
  // Size and font name are in the bytes only with this style bit; reading them without it would
  // consume the first item.
  if (t.style & kDsSetFont) {
    t.pointSize = r.U16();
    t.font = r.Text();
  }
  // Checking ok() here stops a cut-off template early instead of adding up to 65535 empty items.
  for (WORD i = 0; i < count && r.ok(); ++i) {
    r.Align4();
    DialogItem item;
    item.style = r.U32();
    item.exStyle = r.U32();
    item.x = r.S16();
    item.y = r.S16();
    item.cx = r.S16();
    item.cy = r.S16();
    item.id = r.U16();
    item.windowClass = r.NameOrOrd();
    item.title = r.NameOrOrd();
    // A length running past the bytes fails the reader, so the whole template is refused below.
    r.Skip(r.U16());
    t.items.push_back(std::move(item));
  }
  if (!r.ok()) return std::nullopt;
  return t;
}

WindowSystem::WindowSystem(ModuleResources resources, Marker* marker)
    : resources_(resources), marker_(marker), nextWindow_(kFirstWindow) {}

WindowSystem::~WindowSystem() {
  std::lock_guard lock(mu_);
  if (marker_ == nullptr) return;
  // An entry stands for one successful Claim however many windows share it, so it is released
  // once, not count times.
  for (const auto& [names, count] : claims_) marker_->Release(names.first, names.second);
}

HINSTANCE WindowSystem::instance() const { return kInstance; }

// --- Resources ---

const DataResource* WindowSystem::FindData(HINSTANCE instance, DWORD type, UINT id) const {
  if (instance != kInstance) return nullptr;
  // Only entries with both a numeric type and a numeric id match. LoadIconW and FindResourceW turn
  // the returned pointer into an index, so it must point into resources_.data itself, not at a
  // copy.
  for (const auto& d : resources_.data)
    if (d.type.empty() && d.typeId == type && d.name.empty() && d.id == id) return &d;
  return nullptr;
}

int WindowSystem::LoadStringW(HINSTANCE instance, UINT id, char16_t* buffer, int maxChars) {
  if (buffer == nullptr || maxChars <= 0) return 0;
  // Done before the lookup, so an unknown id still leaves the caller a terminated, empty string.
  buffer[0] = 0;
  if (instance != kInstance) return 0;
  for (const auto& s : resources_.strings) {
    if (s.id != id) continue;
    // One place is kept for the terminator: with maxChars 5, "Settings" is cut to "Sett" and the
    // call gives 4.
    std::size_t n = std::min(s.text.size(), static_cast<std::size_t>(maxChars - 1));
    std::copy_n(s.text.data(), n, buffer);
    buffer[n] = 0;
    return static_cast<int>(n);
  }
  return 0;
}

HICON WindowSystem::LoadIconW(HINSTANCE instance, UINT id) {
  const DataResource* d = FindData(instance, RT_ICON, id);
  // Index plus one: the first data entry gives 0x00050001, and 0 stays free for "not found".
  return d == nullptr ? 0 : kIconBase + static_cast<HICON>(d - resources_.data.data()) + 1;
}

HBRUSH WindowSystem::GetStockObject(int object) {
  return object >= 0 && object < kStockObjects ? kBrushBase + static_cast<HBRUSH>(object) + 1 : 0;
}

HACCEL WindowSystem::LoadAcceleratorsW(HINSTANCE instance, UINT id) {
  const DataResource* d = FindData(instance, RT_ACCELERATOR, id);
  if (d == nullptr) return 0;
  std::vector<ACCEL> table;
  Reader r(d->data);
  for (;;) {
    WORD flags = r.U16();
    WORD key = r.U16();
    WORD cmd = r.U16();
    // The fourth word is not used, but reading it keeps the eight-byte step to the next entry.
    r.U16();
    // Data that ends without a last-entry flag still gives a table of the whole entries read so
    // far.
    if (!r.ok()) break;
    // The end mark is not stored: flags 0x91 are kept as 0x11, and the loop then stops on the 0x80
    // bit.
    table.push_back(ACCEL{static_cast<BYTE>(flags & 0x7F), key, cmd});
    if (flags & kLastAccel) break;
  }
  if (table.empty()) return 0;
  std::lock_guard lock(mu_);
  accelerators_.push_back(std::move(table));
  // The size after the push is a handle counted from 1, the first being 0x00070001. Tables are not
  // removed, so a handle keeps naming its table; loading the same id again adds another.
  return kAccelBase + accelerators_.size();
}

HRSRC WindowSystem::FindResourceW(HINSTANCE instance, UINT id, DWORD type) {
  const DataResource* d = FindData(instance, type, id);
  return d == nullptr ? 0 : static_cast<HRSRC>(d - resources_.data.data()) + 1;
}

std::span<const BYTE> WindowSystem::LoadResource(HINSTANCE instance, HRSRC resource) {
  // Handles count from 1, so one equal to the size names the last entry.
  if (instance != kInstance || resource == 0 || resource > resources_.data.size()) return {};
  return resources_.data[resource - 1].data;
}

// --- Windows ---

WindowSystem::Queue& WindowSystem::QueueOf(std::thread::id thread) { return queues_[thread]; }

HWND WindowSystem::NewWindow(Window w) {
  HWND h = nextWindow_;
  // Handles only go up (0x00010010, 0x00010020, ...), so a stale one does not come to name a newer
  // window.
  nextWindow_ += kWindowStep;
  windows_.emplace(h, std::move(w));
  return h;
}

void WindowSystem::ReleaseMarker(const Window& w) {
  if (!w.claimed) return;
  // Must give the key CreateWindowExW claimed under, so a window's class and title may not change
  // while it holds a claim.
  Names names{Fold(w.cls), Fold(w.title)};
  auto it = claims_.find(names);
  // With two windows of the same names the first release only lowers the count to 1; the second
  // gives the marker back.
  if (it == claims_.end() || --it->second > 0) return;
  claims_.erase(it);
  if (marker_ != nullptr) marker_->Release(names.first, names.second);
}

LRESULT WindowSystem::Deliver(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = nullptr;
  DLGPROC dialog = nullptr;
  {
    // The procedure is copied out and called after unlocking: it may call any method here, and mu_
    // is not recursive. It may also destroy the window, so no iterator is kept.
    std::lock_guard lock(mu_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return 0;
    proc = it->second.proc;
    dialog = it->second.dialog;
  }
  // The dialog procedure's answer is final; DefWindowProcW does not run after it.
  if (dialog != nullptr) return dialog(window, msg, wParam, lParam);
  if (proc != nullptr) return proc(window, msg, wParam, lParam);
  return DefWindowProcW(window, msg, wParam, lParam);
}

HWND WindowSystem::FindWindowW(std::u16string_view className, std::u16string_view title) {
  std::lock_guard lock(mu_);
  // The map is ordered by handle, so the oldest match wins. Child windows and windows already
  // being destroyed are passed over.
  for (const auto& [h, w] : windows_)
    if (w.parent == 0 && !w.destroying && SameFolded(w.cls, className) && SameFolded(w.title, title))
      return h;
  Names names{Fold(className), Fold(title)};
  if (marker_ == nullptr || !marker_->Exists(names.first, names.second)) return 0;
  // Names seen before keep the handle they were given, so repeated searches agree.
  auto [it, added] = foreign_.emplace(names, 0);
  // The size already counts the new entry, so the first foreign handle is 0x7F000010.
  if (added) it->second = kForeignBase + kWindowStep * foreign_.size();
  return it->second;
}

ATOM WindowSystem::RegisterClassW(const WNDCLASSW* wc) {
  if (wc == nullptr || wc->lpfnWndProc == nullptr) return 0;
  std::u16string_view name = Terminated(wc->lpszClassName);
  if (name.empty()) return 0;
  std::lock_guard lock(mu_);
  for (const auto& c : classes_)
    if (SameFolded(c.name, name)) return 0;
  // Classes are not removed, so the count gives each one a different atom, from 0xC000 up.
  ATOM atom = static_cast<ATOM>(0xC000 + classes_.size());
  classes_.push_back(Class{std::u16string(name), wc->lpfnWndProc, atom});
  return atom;
}

HWND WindowSystem::CreateWindowExW(DWORD exStyle, std::u16string_view className,
                                   std::u16string_view title, DWORD style, int x, int y, int width,
                                   int height, HWND parent, std::uintptr_t menu,
                                   HINSTANCE instance, void* param) {
  HWND h = 0;
  {
    std::lock_guard lock(mu_);
    auto cls = std::find_if(classes_.begin(), classes_.end(),
                            [&](const Class& c) { return SameFolded(c.name, className); });
    if (cls == classes_.end()) return 0;
    if (parent != 0 && windows_.count(parent) == 0) return 0;
    Window w;
    w.thread = std::this_thread::get_id();
    w.proc = cls->proc;
    w.parent = parent;
    w.cls = std::u16string(className);
    w.title = std::u16string(title);
    w.visible = (style & kWsVisible) != 0;
    if (parent == 0) {
      Names names{Fold(className), Fold(title)};
      // A new entry starts at 0, and only then is the marker asked; later windows with the same
      // folded names just raise the count.
      int& holders = claims_[names];
      if (holders == 0 && marker_ != nullptr && !marker_->Claim(names.first, names.second)) {
        // An entry left behind would make the destructor release a marker that was never claimed.
        claims_.erase(names);
        return 0;
      }
      ++holders;
      w.claimed = true;
    }
    h = NewWindow(std::move(w));
  }
  // The window is registered before WM_CREATE, so the procedure can already use its handle. On -1
  // DestroyWindow also sends WM_DESTROY and returns the share of the marker.
  if (Deliver(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(param)) == -1) {
    DestroyWindow(h);
    return 0;
  }
  return h;
}

LRESULT WindowSystem::DefWindowProcW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CLOSE) DestroyWindow(window);
  return 0;
}

BOOL WindowSystem::DestroyWindow(HWND window) {
  std::vector<HWND> children;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(window);
    // The flag makes a second call, such as one from the WM_DESTROY handler, give 0 instead of
    // recursing.
    if (it == windows_.end() || it->second.destroying ||
        it->second.thread != std::this_thread::get_id())
      return 0;
    it->second.destroying = true;
  }
  // Sent while the record still exists, and to the parent before its children.
  Deliver(window, WM_DESTROY, 0, 0);
  {
    std::lock_guard lock(mu_);
    // Collected after WM_DESTROY, whose handler may have made or destroyed children, and copied
    // because each DestroyWindow below changes windows_.
    for (const auto& [h, w] : windows_)
      if (w.parent == window) children.push_back(h);
  }
  for (HWND child : children) DestroyWindow(child);
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  if (it != windows_.end()) {
    ReleaseMarker(it->second);
    // A sender still waiting would wait forever once this thread stops
    // retrieving messages: it gets 0, as for a window that is gone.
    auto& sent = QueueOf(it->second.thread).sent;
    for (auto s = sent.begin(); s != sent.end();) {
      if ((*s)->window != window) {
        ++s;
        continue;
      }
      (*s)->done = true;
      // The Sent lives on the sender's stack and is gone once the sender sees done, so its pointer
      // must leave the queue under the same lock.
      s = sent.erase(s);
    }
    windows_.erase(it);
  }
  cv_.notify_all();  // senders, and a modal loop waiting for its dialog to go
  return 1;
}

// Gives the earlier visibility, not success: a hidden window and an unknown handle both give 0.
BOOL WindowSystem::ShowWindow(HWND window, int cmd) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return 0;
  bool was = it->second.visible;
  it->second.visible = cmd != SW_HIDE;
  return was ? 1 : 0;
}

BOOL WindowSystem::SetForegroundWindow(HWND window) {
  HWND h = window & ~HWND{1};
  std::lock_guard lock(mu_);
  if (windows_.count(h) != 0) return 1;
  // A handle FindWindowW gave out stays accepted; the marker is not asked again.
  for (const auto& [names, handle] : foreign_)
    if (handle == h) return 1;
  return 0;
}

void WindowSystem::PostQuitMessage(int exitCode) {
  std::lock_guard lock(mu_);
  Queue& q = QueueOf(std::this_thread::get_id());
  // A flag, not a queued message, so Retrieve can hold it back behind posted messages. Calling
  // twice before it is retrieved leaves one quit with the later code.
  q.quit = true;
  q.quitCode = exitCode;
  cv_.notify_all();
}

void WindowSystem::HandleSent(std::unique_lock<std::mutex>& lock, Queue& q) {
  while (!q.sent.empty()) {
    Sent* s = q.sent.front();
    // Removed before unlocking, so that a nested HandleSent inside the procedure does not handle
    // it a second time.
    q.sent.pop_front();
    lock.unlock();
    LRESULT r = Deliver(s->window, s->msg, s->wParam, s->lParam);
    lock.lock();
    // The Sent is still alive here: its sender cannot return before done is set, which happens
    // under the lock.
    s->result = r;
    s->done = true;
    cv_.notify_all();
  }
}

LRESULT WindowSystem::SendMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::unique_lock lock(mu_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return 0;
  auto self = std::this_thread::get_id();
  // Queued to its own thread, the message would wait for the very thread that is waiting.
  if (it->second.thread == self) {
    lock.unlock();
    return Deliver(window, msg, wParam, lParam);
  }
  // The other thread holds a pointer to this local, so the function may not return before done.
  Sent s{window, msg, wParam, lParam};
  QueueOf(it->second.thread).sent.push_back(&s);
  cv_.notify_all();
  // Keep handling what is sent to this thread meanwhile, so two threads
  // sending to each other do not wait forever.
  Queue& mine = QueueOf(self);
  while (!s.done) {
    if (!mine.sent.empty()) HandleSent(lock, mine);
    else cv_.wait(lock);
  }
  return s.result;
}

BOOL WindowSystem::PostMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::lock_guard lock(mu_);
  // A message for window 0 is seen only by the loop that retrieves it, since DispatchMessageW
  // ignores it.
  std::thread::id target = std::this_thread::get_id();
  if (window != 0) {
    auto it = windows_.find(window);
    if (it == windows_.end()) return 0;
    target = it->second.thread;
  }
  QueueOf(target).posted.push_back(MSG{window, msg, wParam, lParam, 0, {0, 0}});
  cv_.notify_all();
  return 1;
}

WindowSystem::Got WindowSystem::Retrieve(MSG* msg, HWND window, UINT filterMin, UINT filterMax,
                                         HWND stopDialog) {
  std::unique_lock lock(mu_);
  // The reference survives the unlocking in HandleSent and wait: map entries do not move, and no
  // queue is removed.
  Queue& q = QueueOf(std::this_thread::get_id());
  auto matches = [&](const MSG& m) {
    // A WM_QUIT posted as a message passes whatever window or range the caller asked for.
    if (m.message == WM_QUIT) return true;
    if (window != 0 && m.hwnd != window) return false;
    return (filterMin == 0 && filterMax == 0) || (m.message >= filterMin && m.message <= filterMax);
  };
  for (;;) {
    if (!q.sent.empty()) {
      HandleSent(lock, q);
      continue;
    }
    // Checked before the posted messages, so those still queued when a dialog ends are left for
    // the outer loop.
    if (stopDialog != 0) {
      auto it = windows_.find(stopDialog);
      if (it == windows_.end() || it->second.ended) return Got::kStopped;
    }
    // Takes the oldest match; messages the filter rejects stay queued in their order.
    auto m = std::find_if(q.posted.begin(), q.posted.end(), matches);
    if (m != q.posted.end()) {
      *msg = *m;
      q.posted.erase(m);
      return msg->message == WM_QUIT ? Got::kQuit : Got::kMessage;
    }
    // Reached when no posted message matches, so one held back by the filter does not delay the
    // quit. Clearing the flag gives one WM_QUIT per request.
    if (q.quit) {
      q.quit = false;
      *msg = MSG{0, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, 0, {0, 0}};
      return Got::kQuit;
    }
    cv_.wait(lock);
  }
}

BOOL WindowSystem::GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
  if (msg == nullptr) return -1;
  return Retrieve(msg, window, filterMin, filterMax, 0) == Got::kQuit ? 0 : 1;
}

int WindowSystem::TranslateAcceleratorW(HWND window, HACCEL table, MSG* msg) {
  if (msg == nullptr || window == 0) return 0;
  bool keyDown = msg->message == WM_KEYDOWN || msg->message == kWmSysKeyDown;
  bool character = msg->message == WM_CHAR || msg->message == kWmSysChar;
  if (!keyDown && !character) return 0;
  std::vector<ACCEL> entries;
  {
    std::lock_guard lock(mu_);
    if (table <= kAccelBase || table > kAccelBase + accelerators_.size()) return 0;
    // Copied because SendMessageW below takes the lock itself.
    entries = accelerators_[table - kAccelBase - 1];
  }
  bool ctrl = (msg->lParam & kKeyCtrl) != 0;
  bool shift = (msg->lParam & kKeyShift) != 0;
  bool alt = (msg->lParam & kKeyAlt) != 0;
  for (const ACCEL& e : entries) {
    if (e.key != msg->wParam) continue;
    bool virtualKey = (e.fVirt & FVIRTKEY) != 0;
    // Virtual-key entries match only key-down messages, character entries only character messages.
    if (virtualKey != keyDown) continue;
    if (((e.fVirt & kFAlt) != 0) != alt) continue;
    // A character entry's character already carries Ctrl and Shift.
    if (virtualKey && (((e.fVirt & FCONTROL) != 0) != ctrl || ((e.fVirt & kFShift) != 0) != shift))
      continue;
    // The high word 1 marks an accelerator as the source: command 40 is sent as 0x10028.
    SendMessageW(window, WM_COMMAND, (WPARAM{1} << 16) | e.cmd, 0);
    return 1;
  }
  return 0;
}

BOOL WindowSystem::TranslateMessage(const MSG* msg) {
  if (msg == nullptr || msg->message != WM_KEYDOWN) return 0;
  WPARAM key = msg->wParam;
  bool ctrl = (msg->lParam & kKeyCtrl) != 0;
  bool shift = (msg->lParam & kKeyShift) != 0;
  WPARAM ch;
  // Ctrl wins over Shift: Ctrl+C gives 3, Shift+A gives 'A', and A alone gives 'a'.
  if (key >= 'A' && key <= 'Z') ch = ctrl ? key - 'A' + 1 : shift ? key : key + ('a' - 'A');
  else if ((key >= '0' && key <= '9') || key == ' ') ch = key;
  else return 0;
  // The character goes behind messages already posted, and keeps lParam so that accelerators still
  // see the modifiers.
  return PostMessageW(msg->hwnd, WM_CHAR, ch, msg->lParam);
}

LRESULT WindowSystem::DispatchMessageW(const MSG* msg) {
  if (msg == nullptr || msg->hwnd == 0) return 0;
  return Deliver(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

HDC WindowSystem::BeginPaint(HWND window, PAINTSTRUCT* ps) {
  std::lock_guard lock(mu_);
  if (windows_.count(window) == 0) return 0;
  if (ps != nullptr) {
    *ps = PAINTSTRUCT{};
    ps->hdc = kPaintDc;
  }
  // One fixed handle serves all windows, as nothing is drawn; nonzero tells success from an
  // unknown window.
  return kPaintDc;
}

BOOL WindowSystem::EndPaint(HWND window, const PAINTSTRUCT* ps) {
  std::lock_guard lock(mu_);
  return windows_.count(window) != 0 ? 1 : 0;
}

std::intptr_t WindowSystem::DialogBoxIndirectParamW(HINSTANCE instance,
                                                    std::span<const BYTE> dialogTemplate,
                                                    HWND owner, DLGPROC proc, LPARAM param) {
  std::optional<DialogTemplate> t = ParseDialogTemplate(dialogTemplate);
  if (!t || proc == nullptr) return -1;
  HWND dialog;
  {
    std::lock_guard lock(mu_);
    Window w;
    w.thread = std::this_thread::get_id();
    w.dialog = proc;
    // Of the template only the caption is used, and no item becomes a window. The dialog claims no
    // marker, so only this process finds it by name.
    w.cls = std::u16string(kDialogClass);
    w.title = t->caption;
    dialog = NewWindow(std::move(w));
  }
  // The procedure may call EndDialog already here; Retrieve then stops before taking any posted
  // message.
  Deliver(dialog, WM_INITDIALOG, 0, param);
  for (;;) {
    MSG m;
    // No window filter: messages for the thread's other windows keep being dispatched while the
    // dialog is open.
    Got got = Retrieve(&m, 0, 0, 0, dialog);
    if (got == Got::kStopped) break;
    if (got == Got::kQuit) {
      // Retrieve has used up the quit, so it is set again for the outer loop to end as well.
      PostQuitMessage(static_cast<int>(m.wParam));
      break;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  std::intptr_t result = 0;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(dialog);
    // Read before DestroyWindow erases the record. It stays 0 if the window went away or a quit
    // came without EndDialog.
    if (it != windows_.end()) result = it->second.result;
  }
  DestroyWindow(dialog);
  return result;
}

BOOL WindowSystem::EndDialog(HWND dialog, std::intptr_t result) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(dialog);
  if (it == windows_.end() || it->second.dialog == nullptr) return 0;
  // Only marks the dialog; its window lives on until the modal loop notices, so the procedure
  // calling this can still use the handle.
  it->second.ended = true;
  it->second.result = result;
  cv_.notify_all();
  return 1;
}

// --- Shell ---

BOOL WindowSystem::SHInitExtraControls() { return 1; }

BOOL WindowSystem::SHCreateMenuBar(SHMENUBARINFO* info) {
  if (info == nullptr) return 0;
  // Id 0 asks for a bar without a resource, so there is nothing to look up.
  if (info->nToolBarId != 0 && FindData(info->hInstRes, RT_RCDATA, info->nToolBarId) == nullptr)
    return 0;
  std::lock_guard lock(mu_);
  if (windows_.count(info->hwndParent) == 0) return 0;
  // Without a procedure the bar gets default handling. Its parent keeps it out of FindWindowW and
  // the marker claims, and DestroyWindow on the parent takes it along.
  Window w;
  w.thread = std::this_thread::get_id();
  w.parent = info->hwndParent;
  info->hwndMB = NewWindow(std::move(w));
  return 1;
}

// Reports success and leaves info untouched, as SHHandleWMSettingChange does.
BOOL WindowSystem::SHHandleWMActivate(HWND window, WPARAM wParam, LPARAM lParam,
                                      SHACTIVATEINFO* info, DWORD flags) {
  return 1;
}

BOOL WindowSystem::SHHandleWMSettingChange(HWND window, WPARAM wParam, LPARAM lParam,
                                           SHACTIVATEINFO* info) {
  return 1;
}

BOOL WindowSystem::SHInitDialog(SHINITDLGINFO* info) { return info != nullptr ? 1 : 0; }

}  // namespace zrv::host
