// The multimedia mixer as programs of older systems use it to hear of volume changes: a program
// opens a mixer device with a callback window, and the system posts MM_MIXM_LINE_CHANGE and
// MM_MIXM_CONTROL_CHANGE there whenever a line or a control of that device changes, until the
// handle is closed. The system also posts its registered message "winmm_devicechange" to every
// top-level window when a mixer device comes or goes.
//
// Here the audio stack is whatever plays the system: it installs a mixer device for an audio
// device, reports the device's line and control changes as the driver tells of them, and removes
// the device when it goes (plat:: below). Device ids are positions in the list of devices present,
// as on Windows, so they move when a device goes; handles are never reused, so a handle closed
// twice, or one of a device that went, is told apart from an open one.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win32/mm_timer.h"
#include "platform/win32/windef.h"

TOLVAN_DECLARE_HANDLE(HMIXER);
typedef HMIXER* LPHMIXER;

#define MAXPNAMELEN 32

#define MMSYSERR_NOERROR 0
#define MMSYSERR_BADDEVICEID 2
#define MMSYSERR_INVALHANDLE 5
#define MMSYSERR_NODRIVER 6
#define MMSYSERR_INVALFLAG 10

#define CALLBACK_TYPEMASK 0x00070000L
#define CALLBACK_NULL 0x00000000L
#define CALLBACK_WINDOW 0x00010000L
#define MIXER_OBJECTF_HANDLE 0x80000000L
#define MIXER_OBJECTF_MIXER 0x00000000L
#define MIXER_OBJECTF_HMIXER (MIXER_OBJECTF_HANDLE | MIXER_OBJECTF_MIXER)

// Posted to a mixer handle's callback window: wParam the handle, lParam the line or control id.
#define MM_MIXM_LINE_CHANGE 0x3D0
#define MM_MIXM_CONTROL_CHANGE 0x3D1

typedef UINT MMVERSION;

typedef struct tagMIXERCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD fdwSupport;
    DWORD cDestinations;
} MIXERCAPSW, *PMIXERCAPSW, *LPMIXERCAPSW;

// The number of mixer devices present.
UINT mixerGetNumDevs();
// uMxId is a device id, or an open handle when MIXER_OBJECTF_HMIXER would name it (a value that
// is an open handle is taken as one). Copies at most cbmxcaps bytes of the capabilities.
MMRESULT mixerGetDevCapsW(UINT_PTR uMxId, LPMIXERCAPSW pmxcaps, UINT cbmxcaps);
// Opens device uMxId (or the device of an open handle with MIXER_OBJECTF_HMIXER). With
// CALLBACK_WINDOW, dwCallback is the window that hears the device's changes; it must exist.
MMRESULT mixerOpen(LPHMIXER phmx, UINT uMxId, DWORD_PTR dwCallback, DWORD_PTR dwInstance,
                   DWORD fdwOpen);
// MMSYSERR_INVALHANDLE for a handle that is not open (closed already, or never one).
MMRESULT mixerClose(HMIXER hmx);

namespace plat {

// The audio stack's side. A mixer device for an audio device, at the end of the list; its key
// names it to the calls below for as long as it is present. The name is cut to MAXPNAMELEN - 1.
UINT InstallMixerDevice(const std::u16string& name, WORD manufacturerId, WORD productId,
                        DWORD destinations);
// The device's destinations as the stack has read them (a device's topology may be read only
// after the device was installed). False when the key names no device present.
bool SetMixerDestinations(UINT key, DWORD destinations);
// The device goes: its handles stay open (until closed) but hear nothing more. False when the
// key names no device present.
bool RemoveMixerDevice(UINT key);
// Posts the change to the callback window of every open handle of the device; the number of
// windows it was posted to.
int ReportMixerLineChange(UINT key, DWORD lineId);
int ReportMixerControlChange(UINT key, DWORD controlId);
// Open mixer handles of the process: a program that closes what it opens leaves none.
size_t OpenMixerHandleCount();
// Removes every device and forgets every handle: a fresh system for the next test.
void ResetMixers();

}  // namespace plat
