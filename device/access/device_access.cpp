#include "device/access/device_access.h"

#include <algorithm>

#include "device/access/context.h"
#include "device/formats/values.h"
#include "device/wine/wine_device.h"
#include "shared/names.h"
#include "shared/posix/registry.h"
#include "shared/text.h"

namespace zrv::device {

namespace {

namespace W = names::wine;

class HostDevice : public DeviceAccess {
 public:
  explicit HostDevice(host::Store& store)
      : store_(store), reg_(store, [&store] { return host::DeviceNowMs(store); }) {}
  host::Store& store() override { return store_; }
  LONG GetValue(HKEY hive, std::u16string_view path, std::u16string_view name,
                host::StoredValue* out) override {
    return reg_.GetValue(hive, path, name, out);
  }
  LONG SetValue(HKEY hive, std::u16string_view path, std::u16string_view name, DWORD type,
                const std::vector<BYTE>& data) override {
    return reg_.SetValue(hive, path, name, type, data);
  }
  LONG DeleteValue(HKEY hive, std::u16string_view path, std::u16string_view name) override {
    return reg_.DeleteValue(hive, path, name);
  }
  LONG ListValues(HKEY hive, std::u16string_view path,
                  std::vector<host::StoredValue>* out) override {
    return reg_.ListValues(hive, path, out);
  }
  bool SetFigure(const std::string& name, const std::string& value, std::string* why) override {
    return host::SetFigure(store_, name, value, why);
  }
  bool AdvanceClock(std::int64_t ms, std::string* why) override {
    if (host::AdvanceClock(store_, ms)) return true;
    *why = store_.LastError();
    return false;
  }
  bool Event(const std::function<bool()>& body) override { return store_.Batch(body); }
  std::vector<host::Notification> Notifications() override { return store_.Notifications(); }
  std::vector<host::TimedStart> TimedStarts() override { return store_.TimedStarts(); }
  std::vector<host::EventStart> EventStarts() override { return store_.EventStarts(); }
  std::vector<host::JournalEntry> Journal() override { return store_.Journal(); }
  std::string LastError() override { return store_.LastError(); }

 private:
  host::Store& store_;
  host::Registry reg_;
};

// REG_SZ data as UTF-8.
std::string Text(const host::StoredValue& v) { return v.type == REG_SZ ? TextOf(v.data) : ""; }

std::u16string Below(std::u16string_view sub) {
  return std::u16string(W::kDeviceKey) + u"\\" + std::u16string(sub);
}

class WineDevice : public DeviceAccess {
 public:
  WineDevice(std::string device, host::Store& store, wine::Agent& agent,
             std::unique_ptr<wine::Agent> owned)
      : device_(std::move(device)), store_(store), owned_(std::move(owned)), agent_(&agent) {}
  host::Store& store() override { return store_; }
  LONG GetValue(HKEY hive, std::u16string_view path, std::u16string_view name,
                host::StoredValue* out) override {
    return agent_->Get(hive, path, name, out);
  }
  LONG SetValue(HKEY hive, std::u16string_view path, std::u16string_view name, DWORD type,
                const std::vector<BYTE>& data) override {
    return agent_->Set(hive, path, name, type, data);
  }
  LONG DeleteValue(HKEY hive, std::u16string_view path, std::u16string_view name) override {
    return agent_->DeleteValue(hive, path, name);
  }
  LONG ListValues(HKEY hive, std::u16string_view path,
                  std::vector<host::StoredValue>* out) override {
    return agent_->ListValues(hive, path, out);
  }
  bool SetFigure(const std::string& name, const std::string& value, std::string* why) override {
    if (!wine::FigureInPrefix(name)) {
      if (name.starts_with("memory_")) {
        *why = name + " cannot be set on a Wine device: Wine reports the host machine's memory";
        return false;
      }
      return host::SetFigure(store_, name, value, why) && wine::WriteClock(device_, store_, why);
    }
    std::vector<BYTE> data;
    DWORD type;
    if (!ParseTypedValue("sz", value, &type, &data, why)) return false;
    if (agent_->Set(HKEY_LOCAL_MACHINE, W::kDeviceKey, FromUtf8(name), type, data) == 0) return true;
    *why = "cannot set " + name + ": " + agent_->error();
    return false;
  }
  bool AdvanceClock(std::int64_t ms, std::string* why) override {
    if (!host::AdvanceClock(store_, ms)) {
      *why = store_.LastError();
      return false;
    }
    return wine::WriteClock(device_, store_, why);
  }
  // The prefix's registry has no transactions: the store's write lock, held
  // meanwhile, is what the Wine service waits on before it delivers.
  bool Event(const std::function<bool()>& body) override { return store_.Batch(body); }
  std::vector<host::Notification> Notifications() override {
    std::vector<host::Notification> out;
    std::vector<std::u16string> names;
    std::u16string root = Below(W::kNotifications);
    if (agent_->ListKeys(HKEY_LOCAL_MACHINE, root, &names) != 0) return out;
    for (const std::u16string& name : names) {
      std::vector<host::StoredValue> values;
      if (agent_->ListValues(HKEY_LOCAL_MACHINE, root + u"\\" + name, &values) != 0) continue;
      host::Notification n;
      n.name = ToUtf8(name);
      for (const host::StoredValue& v : values) {
        if (v.name == W::kHive) n.hive = DwordOf(v.data).value_or(0);
        else if (v.name == W::kKey) n.subKey = FromUtf8(Text(v));
        else if (v.name == W::kValue) n.value = FromUtf8(Text(v));
        else if (v.name == W::kApp) n.app = Text(v);
      }
      // Without its application it is not made yet (or was emptied): no registration.
      if (n.app.empty()) continue;
      out.push_back(std::move(n));
    }
    return out;
  }
  std::vector<host::TimedStart> TimedStarts() override {
    std::vector<host::TimedStart> out;
    std::vector<host::StoredValue> values;
    agent_->ListValues(HKEY_LOCAL_MACHINE, Below(W::kRunAtTime), &values);
    for (const host::StoredValue& v : values) {
      host::TimedStart t;
      t.app = ToUtf8(v.name);
      if (host::ParseLocalTime(Text(v), &t.at)) out.push_back(t);
    }
    return out;
  }
  std::vector<host::EventStart> EventStarts() override {
    std::vector<host::EventStart> out;
    std::vector<host::StoredValue> values;
    agent_->ListValues(HKEY_LOCAL_MACHINE, Below(W::kRunAtEvent), &values);
    for (const host::StoredValue& v : values) {
      std::string events = Text(v);
      for (std::size_t i = 0; i < events.size();) {
        std::size_t j = events.find(' ', i);
        if (j == std::string::npos) j = events.size();
        if (j > i) out.push_back({ToUtf8(v.name), std::atoi(events.substr(i, j - i).c_str())});
        i = j + 1;
      }
    }
    return out;
  }
  // zrvdevice's lines and the stand-ins' ("lock 2", message boxes), by time;
  // each keeps its own order.
  std::vector<host::JournalEntry> Journal() override {
    std::vector<host::JournalEntry> out = store_.Journal();
    std::vector<host::StoredValue> values;
    agent_->ListValues(HKEY_LOCAL_MACHINE, Below(W::kJournal), &values);
    std::vector<host::JournalEntry> device;
    for (const host::StoredValue& v : values) {
      if (v.name == W::kJournalCount) continue;
      std::string line = Text(v);
      host::JournalEntry e;
      if (line.size() < 20 || !host::ParseLocalTime(line.substr(0, 19), &e.at)) continue;
      e.text = line.substr(20);
      e.id = std::atoll(ToUtf8(v.name).c_str());
      device.push_back(std::move(e));
    }
    std::sort(device.begin(), device.end(),
              [](const host::JournalEntry& a, const host::JournalEntry& b) { return a.id < b.id; });
    std::vector<host::JournalEntry> merged;
    std::merge(out.begin(), out.end(), device.begin(), device.end(), std::back_inserter(merged),
               [](const host::JournalEntry& a, const host::JournalEntry& b) { return a.at < b.at; });
    return merged;
  }
  std::string LastError() override { return agent_->error(); }

 private:
  std::string device_;
  host::Store& store_;
  std::unique_ptr<wine::Agent> owned_;
  wine::Agent* agent_;
};

}  // namespace

std::unique_ptr<DeviceAccess> HostAccess(host::Store& store) {
  return std::make_unique<HostDevice>(store);
}

std::unique_ptr<DeviceAccess> OpenAccess(const std::string& device, host::Store& store,
                                         std::string* why) {
  if (!wine::IsWineDevice(device)) return HostAccess(store);
  std::unique_ptr<wine::Agent> agent = wine::Agent::Start(device, why);
  if (!agent) return nullptr;
  wine::Agent& a = *agent;
  return std::make_unique<WineDevice>(device, store, a, std::move(agent));
}

std::unique_ptr<DeviceAccess> WineAccess(const std::string& device, host::Store& store,
                                         wine::Agent& agent) {
  return std::make_unique<WineDevice>(device, store, agent, nullptr);
}

std::optional<host::LocalMs> SelfTimer(DeviceAccess& device) {
  std::string self = ToUtf8(names::kSelfPath);
  for (const host::TimedStart& t : device.TimedStarts())
    if (t.app == self) return t.at;
  return std::nullopt;
}

}  // namespace zrv::device
