/*
 * Connects the recorder to the GTK application: it registers the toggle action, sets up the HTTP
 * client, upload worker, controls and tray, and carries out what the controls ask of their host,
 * such as alerts and the tray's label. A recording begins in the controls, whose factory builds a
 * Recorder over the shared client and worker. Later members refer to earlier ones, so the
 * destructor takes them down in reverse.
 */
#include "platform/linux/recording_shell.h"

#include "platform/linux/glib_callback.h"
#include "platform/linux/gst_capture.h"
#include "recording/recorder.h"

namespace qv::gtk {

namespace {

using Toggle = std::function<void()>;

void toggle_recording_cb(GSimpleAction*, GVariant*, gpointer data) {
  (*static_cast<Toggle*>(data))();
}

}  // namespace

void addRecordingActions(GtkApplication* app, std::function<void()> toggle) {
  GSimpleAction* action = g_simple_action_new("toggle-recording", nullptr);
  // The function moves into user data that must last as long as the signal connection; the closure
  // notify takes it back through fromUserData when the connection goes.
  g_signal_connect_data(
      action, "activate", G_CALLBACK(toggle_recording_cb), toUserData(std::move(toggle)),
      [](gpointer data, GClosure*) { fromUserData<Toggle>(data); }, static_cast<GConnectFlags>(0));
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  g_object_unref(action);
}

RecordingShell::RecordingShell(Wiring wiring) : wiring_(std::move(wiring)) {
  transport_ = std::make_unique<CurlTransport>(poster_);
  api_ = std::make_unique<ApiClient>([server = &wiring_.server] { return server->base(); },
                                     *transport_);
  uploads_ = std::make_unique<UploadWorker>(poster_);
  // Runs for each new session: the capture is its own, while api_ and uploads_ are shared by
  // reference and so must outlive controls_.
  controls_ = std::make_unique<RecordingControls>(wiring_.clock, wiring_.defaults, *this, [this] {
    return std::make_unique<Recorder>(wiring_.clock, *api_, *uploads_,
                                      std::make_unique<GstCapture>());
  });
  // The restart item's "Working…" state belongs to the server commands,
  // which report it through their own action state once they exist.
  tray_ = std::make_unique<Tray>(G_APPLICATION(wiring_.app), wiring_.icon.iconFile(),
                                 [this] { return controls_->trayMenu(false); });
  wiring_.icon.setOnIconFile(
      [tray = tray_.get()](const std::string& path) { tray->setIcon(path); });
}

RecordingShell::~RecordingShell() {
  // The icon's callback holds a bare pointer to the tray, so it is cleared before the tray goes.
  wiring_.icon.setOnIconFile(nullptr);
  tray_.reset();
  controls_.reset();  // a running recording's capture ends here
  uploads_.reset();
  api_.reset();
  transport_.reset();
}

std::vector<std::string> RecordingShell::missingCaptureElements() {
  return GstCapture::missingElements();
}

bool RecordingShell::screenCaptureAvailable() { return GstCapture::screenCaptureAvailable(); }

void RecordingShell::launchServer(std::function<void(bool)> done) {
  wiring_.server.launch(std::move(done));
}

void RecordingShell::alert(const std::string& title, const std::string& text) {
  GtkWindow* parent = wiring_.visibleWindow();
  // With a visible window the dialog goes when that window is destroyed; without one it is modal
  // and is attached to the application below. The "%s" keeps a percent sign in the title literal.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GTK_DIALOG_MODAL,
                             GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (!parent) gtk_window_set_application(GTK_WINDOW(dialog), wiring_.app);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

void RecordingShell::showRoute(const std::string& route) { wiring_.showRoute(route); }

void RecordingShell::setBadge(const std::optional<std::string>& label) {
  // There is no tray while the constructor is still building the controls, nor in the destructor
  // once tray_ is reset ahead of controls_.
  if (tray_) tray_->setLabel(label);
}

void RecordingShell::recordingStateChanged() {
  if (tray_) tray_->refresh();
}

}  // namespace qv::gtk
