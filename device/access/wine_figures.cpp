/*
 * Routes a Wine device's figures and cards to whichever place holds them. Figures in the prefix
 * are REG_SZ values under the device key, reached through the agent; the others live in the store,
 * and setting one also writes the clock out to the prefix. Memory figures are read live from the
 * agent and cannot be set. Failures go to the context, so callers get only true or false.
 */
#include "device/access/wine_figures.h"

#include "device/access/context.h"
#include "device/formats/values.h"
#include "device/wine/wine_device.h"
#include "shared/names.h"
#include "shared/text.h"

namespace zrv::device::wine {

bool SetFigure(Context& ctx, const std::string& name, const std::string& value) {
  std::string why;
  if (name.starts_with("memory_")) {
    ctx.Fail(name + " cannot be set on a Wine device: Wine reports the host machine's memory");
    return false;
  }
  if (!FigureInPrefix(name)) {
    // The device clock: kept by the store, seen by the prefix through D/clock.
    host::Store* store = ctx.OpenStore();
    // The store takes the figure first because WriteClock works from the store; a figure the store
    // refuses leaves the prefix's clock unwritten.
    if (!host::SetFigure(*store, name, value, &why) || !WriteClock(ctx.Device(), *store, &why)) {
      ctx.Fail(why);
      return false;
    }
    return true;
  }
  Agent* agent = ctx.OpenAgent();
  if (!agent) return false;
  std::vector<BYTE> data = TextData(FromUtf8(value));
  if (agent->Set(HKEY_LOCAL_MACHINE, names::wine::kDeviceKey, FromUtf8(name), REG_SZ, data) !=
      0) {
    ctx.Fail("cannot set " + name + ": " + agent->error());
    return false;
  }
  return true;
}

bool GetFigure(Context& ctx, const std::string& name, std::string* value) {
  // The memory_ names are kept out of this branch whatever FigureInPrefix says, so they reach the
  // agent below.
  if (!FigureInPrefix(name) && !name.starts_with("memory_")) {
    host::GetFigure(*ctx.OpenStore(), name, value);
    return true;
  }
  Agent* agent = ctx.OpenAgent();
  if (!agent) return false;
  if (name.starts_with("memory_")) {
    std::uint64_t load, total, avail;
    if (agent->Memory(&load, &total, &avail) != 0) {
      ctx.Fail("cannot read the memory status: " + agent->error());
      return false;
    }
    *value = std::to_string(name == "memory_load" ? load : name == "memory_total" ? total : avail);
    return true;
  }
  // A missing value and one of another type than REG_SZ both read as empty with true; other error
  // codes give false.
  host::StoredValue v;
  long rc = agent->Get(HKEY_LOCAL_MACHINE, names::wine::kDeviceKey, FromUtf8(name), &v);
  if (rc == ERROR_FILE_NOT_FOUND) {
    value->clear();  // the stand-ins then fail the call, as `fail` does
    return true;
  }
  if (rc != 0) {
    ctx.Fail("cannot read " + name + ": " + agent->error());
    return false;
  }
  *value = v.type == REG_SZ ? TextOf(v.data) : std::string();
  return true;
}

bool MarkCard(Context& ctx, const host::MountedFolder& card, bool mounted) {
  Agent* agent = ctx.OpenAgent();
  if (!agent) return false;
  std::u16string cards =
      std::u16string(names::wine::kDeviceKey) + u"\\" + std::u16string(names::wine::kCards);
  std::u16string name = FromUtf8(card.name);
  long rc;
  if (mounted) {
    std::string size = card.totalBytes ? std::to_string(*card.totalBytes) + " " +
                                             std::to_string(card.freeBytes.value_or(0))
                                       : "";
    std::vector<BYTE> data;
    // Each UTF-16 unit goes in low byte first: a total of 1000 without a free figure gives "1000
    // 0", starting 0x31 0x00.
    for (char16_t c : FromUtf8(size)) {
      data.push_back(static_cast<BYTE>(c));
      data.push_back(static_cast<BYTE>(c >> 8));
    }
    // The two zero bytes end the string; a card without a total is stored as these alone.
    data.push_back(0);
    data.push_back(0);
    rc = agent->Set(HKEY_LOCAL_MACHINE, cards, name, REG_SZ, data);
  } else {
    rc = agent->DeleteValue(HKEY_LOCAL_MACHINE, cards, name);
    if (rc == ERROR_FILE_NOT_FOUND) {
      ctx.Fail("no card '" + card.name + "'");
      return false;
    }
  }
  if (rc != 0) {
    ctx.Fail("cannot mark the card: error " + std::to_string(rc) + " " + agent->error());
    return false;
  }
  return true;
}

}  // namespace zrv::device::wine
