// Every image of the Windows build links libgcc statically, yet its start-up
// code asks at load and again at exit whether libgcc's DLL is loaded, to
// register the image's unwind tables there. Under Wine each such question for
// a DLL that is nowhere searches every folder of the DLL path, a case-blind
// listing of each (about a millisecond). The answer is known: the image's own
// static copy registers its tables. The link wraps the start-up code's import
// of GetModuleHandleA (-Wl,--wrap=_imp__GetModuleHandleA@4) to this.
#include <cstring>

#include "shared/win32/windows_api.h"

namespace {

using GetModuleHandleEntry = ::HMODULE(WINAPI*)(::LPCSTR);

}  // namespace

extern "C" const GetModuleHandleEntry realGetModuleHandleA __asm__(
    "___real__imp__GetModuleHandleA@4");

namespace {

::HMODULE WINAPI GetModuleHandleUnlessLibgcc(::LPCSTR name) {
  if (name && std::strcmp(name, "libgcc_s_dw2-1.dll") == 0) return nullptr;
  return realGetModuleHandleA(name);
}

}  // namespace

extern "C" const GetModuleHandleEntry wrappedGetModuleHandleA __asm__(
    "___wrap__imp__GetModuleHandleA@4") = GetModuleHandleUnlessLibgcc;
