#pragma once
// The one place where what the logic announces (foundation/announcer) becomes something on
// screen: notices turn into overlay toasts, routes into navigator pushes, requests into dialogs,
// the clipboard and the window. Also hands the desktop's link opener and session end to the
// platform code.

class Presenter {
public:
    // Connects once; later calls do nothing.
    static void install();
    static bool installed();
};
