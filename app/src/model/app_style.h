#pragma once
// The client's look apart from its widgets: fixed colours by role, and the style sheets widgets take
// by name. Every sheet is written here once and reads the current theme, light or dark; widget code
// names the sheet and never writes style sheet text of its own.

#include "model/app_theme.h"

#include <QColor>
#include <QString>

// Colours that stay the same in either theme, by role (the theme's own roles are in ThemeData).
namespace colors {
constexpr QRgb kMuted = 0xFF9E9E9E;           // disabled texts, unchecked rings, outlines (grey 500)
constexpr QRgb kOff = 0xFFBDBDBD;             // a switched-off mode, idle rings (grey 400)
constexpr QRgb kSelection = 0xFF2196F3;       // the chosen plan and its ring, latencies to 1 s
constexpr QRgb kChosenPeriod = 0xFFFF9800;    // the chosen period's radio, latencies over 1 s
constexpr QRgb kTabIndicator = 0xFFE91E63;    // the selected tab's underline
constexpr QRgb kModeOn = 0xFF2962FF;          // a switched-on mode (blue accent 700: white on it 4.9:1)
constexpr QRgb kModeOffSegment = 0xFF757575;  // a switched-off mode segment (grey 600: white on it 4.6:1)
constexpr QRgb kStop = 0xFFFF5252;            // the stop control (red accent 200)
constexpr QRgb kGood = 0xFF4CAF50;            // valid, online, earned
constexpr QRgb kWarn = 0xFFF44336;            // expired, used up
constexpr QRgb kOffline = 0xFFE53935;         // an access point that is down
constexpr QRgb kAgree = 0xFF47E985;           // the ticked agreement box, the green submit button
constexpr QRgb kOnAgree = 0xFF212121;         // the label on the green submit button, both themes (10:1)
constexpr QRgb kSnackBar = 0xFF323232;        // the snack-bar message
constexpr QRgb kInactiveIcon = 0xFFB5AEBE;    // side-bar icons not selected
constexpr QRgb kSideBar = 0xFF353351;         // the side bar of the main window, title-bar glyphs on light
constexpr QRgb kWindowClose = 0xFFE81123;     // the title bar's close button on hover
constexpr QRgb kTitleGlyphDark = 0xFFE6E1EE;  // the title bar's glyphs in the dark theme
constexpr QRgb kFieldFillLight = 0xFFF0F0F2;  // text fields in the light theme
constexpr QRgb kLatencyFair = 0xFF03A9F4;     // a latency over 100 ms (light blue)
constexpr QRgb kSwitchTrackOffDark = 0xFF5A5A5A;
constexpr QRgb kSwitchKnobOffDark = 0xFFE0E0E0;

// The house ads draw on their own gradients, so they look the same in either theme.
namespace ads {
constexpr QRgb kPlansFrom = 0xFF3A2A8C, kPlansTo = 0xFF7B3FC4;    // banner promoting the plans
constexpr QRgb kNoticeFrom = 0xFF14506E, kNoticeTo = 0xFF1F8A9E;  // banner with an announcement
constexpr QRgb kFullScreenFrom = 0xFF221A5C, kFullScreenTo = 0xFF6A2FB0;
constexpr QRgb kAction = 0xFFFFC94A, kActionText = 0xFF2A1B00;  // the main call to action
constexpr QRgb kSecondaryAction = 0x32FFFFFF;                   // the other actions
constexpr QRgb kOnAd = 0xFFFFFFFF;                              // titles and labels
constexpr QRgb kSubtitle = 0xD2FFFFFF;                          // a banner's second line
constexpr QRgb kBody = 0xDCFFFFFF;                              // the full-screen ad's lines
constexpr QRgb kCountdown = 0xC8FFFFFF;                         // the rewarded ad's seconds left
constexpr QRgb kMark = 0x6E000000;                              // behind the "ad" mark on a banner
constexpr QRgb kLabel = 0x5A000000;                             // behind the "ad" label of a full-screen ad
constexpr QRgb kClose = 0x28FFFFFF, kCloseHover = 0x46FFFFFF;   // the full-screen ad's close button
}  // namespace ads
}  // namespace colors

// Style sheets by role, in the current theme.
namespace sheets {

// Text in the colour of a text style, or in any colour the widget has worked out.
QString text(const TextStyle &style);
QString text(const QColor &color);
// The same on no background of its own.
QString clearText(const QColor &color);
// A label with room around it: the section titles of the settings lists.
QString sectionTitle();
// The large title over the plans list.
QString planTitle();
// Secondary text in the palette's mid tone (the payment link under a QR code).
QString paletteMid();
// The error line under a form field.
QString fieldMessage();
// The white text of the busy card, in either theme.
QString busyText();
// A scroll area whose viewport and body show the page below them.
QString clearScroll();
// The account screens' scroll area and their page.
QString clearAccountScroll();
// A list view drawn straight on its page.
QString clearList();
// A top bar that shows the page below it.
QString clearBar(const QString &objectName);

// The cards of the confirm, input and message dialogs (named by their object names).
QString confirmCard(const QString &objectName);
QString inputCard(const QString &objectName, const QString &titleName);
QString messageCard(const QString &objectName, const QString &textSelector);

// Round icon button of a top bar: no box, a soft disc on hover and press, a ring when focused.
QString iconButton(int radius);
// The round button floating over the node lists.
QString floatingButton();
// The tabs over the node lists.
QString nodeTabs();
// An accent text button: the home screen's, the shop's, the community pages', the update alert's
// (strong for the one to press), the account screens' links.
QString homeTextButton();
QString shopTextButton();
QString pageTextButton();
QString alertButton(bool strong);
QString accountLink();
// One half of the home screen's mode switch.
QString modeSegment(bool on, bool left);
// A row of a choice dialog that highlights as a whole.
QString choiceRow();
// A radio of the shop: grey ring, the chosen dot in `fill`.
QString shopRadio(QRgb fill);
// The shop's wide confirm button, grey until it can be pressed.
QString shopConfirm(bool enabled);
// The copyable command of the bind dialog.
QString commandButton();
// The snack-bar message.
QString snackBar();
// A text field of the account forms.
QString formField();
// The quota bar under the subscription line.
QString quotaBar(const QColor &track, const QColor &bar);
// The line edits, buttons, combos and item views of the live views, in their own colours.
struct LiveColors {
    QColor panel, text, gridLine, accent, onAccent, mutedText, selection;
};
QString liveControls(const LiveColors &c);
// Check boxes on a page of the live views.
QString checkBox(const QColor &text);

// The onboarding's filled start button, its round icon buttons, its text buttons and the sign-up
// button whose look is painted.
QString introStart(const QColor &fill, const QColor &label, const QColor &ring);
QString introIconButton(const QColor &ink);
QString introTextButton(const QColor &ink);
QString introPaintedButton();

// The full-screen ad's label, close button and actions.
QString adLabel();
QString adClose();
QString adAction(bool main);

}  // namespace sheets
