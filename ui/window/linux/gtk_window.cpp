// GTK 3 on X11: the window, its input, timers, dialogs, scaling and the search for a launcher that already runs.
// All windowing-system code of the launcher is in this file.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/store/install_folder.h"
#include "ui/render/resources.h"
#include "ui/window/window_app.h"

namespace vx::ui {
namespace {

// Period of the timer started by set_animation_timer; each firing calls MainWindow::on_tick.
constexpr guint k_animation_period_ms = 10;
// Set by open_display from gtk_init_check. While false, dialogs fall back to stderr and run_window
// refuses to start.
bool g_display_open = false;

// Xft.dpi from the resources on the root window, read afresh each time so that a change is seen; 96 without it.
double display_dpi(Display* display) {
  double dpi = k_default_dpi;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Atom resource_manager = XInternAtom(display, "RESOURCE_MANAGER", False);
  // Reads the root window's string property. A missing property or a failed read leaves the
  // default.
  if (XGetWindowProperty(display, DefaultRootWindow(display), resource_manager, 0, 1 << 16, False, XA_STRING, &type,
                         &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return dpi;
  }
  // Prepares the resource manager before a database is parsed from the property string.
  XrmInitialize();
  const XrmDatabase database = XrmGetStringDatabase(reinterpret_cast<const char*>(data));
  // The property buffer is not needed once the database has been parsed from it.
  XFree(data);
  if (database == nullptr) return dpi;
  char* kind = nullptr;
  XrmValue value{};
  if (XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &kind, &value) == True && value.addr != nullptr) {
    char* end = nullptr;
    const double parsed = std::strtod(value.addr, &end);
    // Only a value that parses to a finite positive number replaces the default. For example,
    // "144" gives 144, while "abc" or "0" leaves the default.
    if (end != value.addr && std::isfinite(parsed) && parsed > 0.0) dpi = parsed;
  }
  XrmDestroyDatabase(database);
  return dpi;
}

// The monitor's work area, copied into a PixelRect in x, y, width, height order.
PixelRect work_area(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.x, area.y, area.width, area.height};
}

// Picks the monitor holding the pointer, then the primary monitor, then monitor 0. It can still
// return null when the display reports no monitors.
GdkMonitor* monitor_under_pointer(GdkDisplay* display) {
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer != nullptr) {
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y)) return monitor;
  }
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_monitor(display, 0);
}

// Maps the launcher's box kind to GTK's message type; a value outside the enum falls back to
// information.
GtkMessageType message_type(BoxKind kind) {
  switch (kind) {
    case BoxKind::information:
      return GTK_MESSAGE_INFO;
    case BoxKind::warning:
      return GTK_MESSAGE_WARNING;
    case BoxKind::error:
      return GTK_MESSAGE_ERROR;
    case BoxKind::question:
      return GTK_MESSAGE_QUESTION;
  }
  return GTK_MESSAGE_INFO;
}

// Shows a modal message dialog and maps its response onto BoxAnswer. Without a display the text
// goes to stderr and the negative answer returns at once, so callers need no separate console
// path.
BoxAnswer run_box(GtkWindow* owner, BoxKind kind, BoxButtons buttons, const std::string& text) {
  if (!g_display_open) {
    std::fprintf(stderr, "%s\n", text.c_str());
    // No for yes/no boxes, cancel otherwise, the same as dismissing the dialog.
    return buttons == BoxButtons::yes_no ? BoxAnswer::no : BoxAnswer::cancel;
  }
  const GtkButtonsType gtk_buttons = buttons == BoxButtons::ok          ? GTK_BUTTONS_OK
                                     : buttons == BoxButtons::ok_cancel ? GTK_BUTTONS_OK_CANCEL
                                                                        : GTK_BUTTONS_YES_NO;
  GtkWidget* dialog =
      gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, message_type(kind), gtk_buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), k_window_title);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // Enter picks the negative or plain answer: No for yes/no boxes, OK for the others.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog),
                                  buttons == BoxButtons::yes_no ? GTK_RESPONSE_NO : GTK_RESPONSE_OK);
  // With no owner to centre on, the dialog centres on the screen.
  if (owner == nullptr) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Held for the run: the dialog goes with its owner when the session ends while it is open.
  g_object_ref(dialog);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Drops the hold taken before the run, after destroy, so the pointer stays valid through both
  // calls.
  g_object_unref(dialog);
  switch (response) {
    case GTK_RESPONSE_OK:
      return BoxAnswer::ok;
    case GTK_RESPONSE_YES:
      return BoxAnswer::yes;
    case GTK_RESPONSE_NO:
      return BoxAnswer::no;
    default:
      // Closing the dialog, or any other response, counts as the negative answer.
      return buttons == BoxButtons::yes_no ? BoxAnswer::no : BoxAnswer::cancel;
  }
}

// Decodes the icon resources into pixbufs, skipping any that fail to load or decode. The caller
// owns one reference on each returned pixbuf.
std::vector<GdkPixbuf*> load_icons() {
  std::vector<GdkPixbuf*> icons;
  for (const int id : {1, 2, 3}) {
    std::string bytes;
    if (failed(load_resource(id, bytes))) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The loader owns its pixbuf, so the extra reference keeps it alive after the loader is
      // released.
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) icons.push_back(GDK_PIXBUF(g_object_ref(pixbuf)));
    } else {
      // The loader is still closed after a failed write, before it is released.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  return icons;
}

class GtkHost;
GtkHost* g_running = nullptr;  // the one window of this process, for the display's loss

// Hosts MainWindow in a GTK window. It forwards drawing, input, display changes and timers to
// MainWindow and implements IWindowHost for it. Every GLib source added by its methods carries
// this object as user data.
class GtkHost final : public IWindowHost {
 public:
  GtkHost() = default;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;
  ~GtkHost() override {
    // The engine goes first, so that no wake-up can be added after these are removed.
    main_.reset();
    // Removes every idle and timeout source still pending for this object, so none fires on a
    // destroyed host. The loop ends when none is left.
    while (g_source_remove_by_user_data(this)) {
    }
  }

  // Builds the window on the monitor under the pointer: it measures DPI and the work area, creates
  // MainWindow and loads its resources at that scale, then builds the widgets, connects the
  // signals and shows them. It returns k_fail without a display or monitor, or the resource error,
  // before any widget exists.
  HResult create(const core::Services& services, MainWindowConfig config) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return k_fail;
    xdisplay_ = GDK_DISPLAY_XDISPLAY(display);
    GdkMonitor* monitor = monitor_under_pointer(display);
    if (monitor == nullptr) return k_fail;
    const PixelRect work = work_area(monitor);
    dpi_ = display_dpi(xdisplay_);
    const double s = window_scale(dpi_, work.width, work.height);

    // MainWindow comes first because every signal handler connected below reaches it through
    // main_.
    main_ = std::make_unique<MainWindow>(services, *this, std::move(config));
    if (const HResult hr = main_->load_resources(s, display_depth()); failed(hr)) return hr;

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), k_window_title);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    std::vector<GdkPixbuf*> icons = load_icons();
    GList* list = nullptr;
    // The list only borrows the pixbufs. GTK keeps its own references, so the list and the
    // loader's references are released right after.
    for (GdkPixbuf* icon : icons) list = g_list_append(list, icon);
    gtk_window_set_icon_list(GTK_WINDOW(window_), list);
    g_list_free(list);
    for (GdkPixbuf* icon : icons) g_object_unref(icon);

    area_ = gtk_drawing_area_new();
    // The drawing area must be focusable so that the press handler and create can grab focus for
    // it.
    gtk_widget_set_can_focus(area_, TRUE);
    gtk_widget_add_events(area_, GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_BUTTON_PRESS_MASK |
                                     GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
                                     GDK_FOCUS_CHANGE_MASK);
    gtk_container_add(GTK_CONTAINER(window_), area_);
    g_signal_connect(area_, "draw", G_CALLBACK(&GtkHost::on_draw), this);
    g_signal_connect(area_, "motion-notify-event", G_CALLBACK(&GtkHost::on_motion), this);
    g_signal_connect(area_, "leave-notify-event", G_CALLBACK(&GtkHost::on_leave), this);
    g_signal_connect(area_, "button-press-event", G_CALLBACK(&GtkHost::on_press), this);
    g_signal_connect(area_, "button-release-event", G_CALLBACK(&GtkHost::on_release), this);
    g_signal_connect(area_, "grab-broken-event", G_CALLBACK(&GtkHost::on_grab_broken), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkHost::on_key_press), this);
    g_signal_connect(window_, "key-release-event", G_CALLBACK(&GtkHost::on_key_release), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkHost::on_focus_out), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkHost::on_window_state), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkHost::on_destroy), this);
    GdkScreen* screen = gtk_widget_get_screen(window_);
    // Both layout signals share one handler, which refits the window.
    g_signal_connect(screen, "monitors-changed", G_CALLBACK(&GtkHost::on_display_changed), this);
    g_signal_connect(screen, "size-changed", G_CALLBACK(&GtkHost::on_display_changed), this);
    g_signal_connect(screen, "composited-changed", G_CALLBACK(&GtkHost::on_composited_changed), this);
    // Without a compositor MainWindow draws a border; on_composited_changed keeps this up to date.
    main_->set_draw_border(!gdk_screen_is_composited(screen));

    // A change of Xft.dpi arrives as a new RESOURCE_MANAGER on the root window.
    GdkWindow* root = gdk_screen_get_root_window(screen);
    // Property-change events on the root window must be requested before the filter can see them.
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root, &GtkHost::on_root_event, this);
    root_ = root;

    // Centres the window in the work area at the computed scale before MainWindow starts and the
    // window is shown.
    place(s, centred_in(work, window_width_px(s), window_height_px(s)));
    main_->start();
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(area_);
    return k_ok;
  }

  void close_now() {
    // Destroying the window fires on_destroy, which stops the engine and quits the main loop.
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  // The engine stops and saves its state; used when the session ends and the process must go at once.
  void end_engine() {
    if (main_) main_->shut_down();
  }

  // IWindowHost
  void wake() override { g_idle_add(&GtkHost::on_wake, this); }
  void invalidate() override {
    if (area_ != nullptr) gtk_widget_queue_draw(area_);
  }
  void set_animation_timer(bool on) override {
    // At most one animation timer runs; timer_ holds its id, and 0 means none.
    if (on && timer_ == 0) timer_ = g_timeout_add(k_animation_period_ms, &GtkHost::on_timer, this);
    if (!on && timer_ != 0) {
      g_source_remove(timer_);
      timer_ = 0;
    }
  }
  // One-shot, and its id is not kept; only the destructor's sweep by user data can remove it
  // early.
  void start_demo_timer(int delay_ms) override { g_timeout_add(static_cast<guint>(delay_ms), &GtkHost::on_demo, this); }
  void minimize() override { gtk_window_iconify(GTK_WINDOW(window_)); }
  // Closing runs from an idle source, after the current handler has returned.
  void request_close() override { g_idle_add(&GtkHost::on_close, this); }
  void set_cursor_hand(bool hand) override { set_cursor(hand ? "pointer" : nullptr); }
  void set_cursor_wait(bool wait) override {
    set_cursor(wait ? "wait" : nullptr);
    // Flushes at once so the cursor change reaches the server without waiting for the loop.
    if (wait) gdk_display_flush(gdk_display_get_default());
  }
  void release_capture() override {}
  [[nodiscard]] bool minimized() const override { return iconified_; }
  std::optional<std::filesystem::path> pick_folder(const std::filesystem::path& start) override {
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Choose where to install Vexaworks", GTK_WINDOW(window_),
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "Select folder", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    const std::filesystem::path existing = core::store::plain_folder_path(start);
    std::error_code ec;
    std::filesystem::path open_at = existing;
    // Walks up to the nearest existing directory. The walk stops at the root, where parent_path
    // returns the same path, so the loop always ends. For example, a missing /home/u/Games/Vexa
    // opens at /home/u/Games if that exists. An error from is_directory counts as not a directory.
    while (!open_at.empty() && !std::filesystem::is_directory(open_at, ec) && open_at != open_at.parent_path()) {
      open_at = open_at.parent_path();
    }
    // An empty path leaves GTK's own starting folder.
    if (!open_at.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), open_at.c_str());
    std::optional<std::filesystem::path> picked;
    g_object_ref(dialog);
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // A null filename leaves the result empty.
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        picked = std::filesystem::path(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    return picked;
  }
  BoxAnswer message_box(BoxKind kind, BoxButtons buttons, const std::string& text) override {
    return run_box(GTK_WINDOW(window_), kind, buttons, text);
  }
  // Monotonic time in seconds, so changes to the wall clock do not affect it.
  [[nodiscard]] double now_s() const override { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

 private:
  // Bit depth of the default screen's system visual; place treats 16 or less as needing dithering.
  [[nodiscard]] int display_depth() const {
    return gdk_visual_get_depth(gdk_screen_get_system_visual(gdk_screen_get_default()));
  }

  void set_cursor(const char* name) {
    GdkWindow* gdk_window = area_ != nullptr ? gtk_widget_get_window(area_) : nullptr;
    if (gdk_window == nullptr) return;
    // A null name gives a null cursor, which restores the window's default cursor.
    GdkCursor* cursor = name != nullptr ? gdk_cursor_new_from_name(gdk_window_get_display(gdk_window), name) : nullptr;
    gdk_window_set_cursor(gdk_window, cursor);
    if (cursor != nullptr) g_object_unref(cursor);
  }

  // Sizes the drawing area and the window, then moves it. MainWindow is rescaled only when the
  // scale or the dither need (depth 16 or less) has changed, so an unchanged layout skips
  // set_scale.
  void place(double s, const PixelRect& rect) {
    gtk_widget_set_size_request(area_, rect.width, rect.height);
    gtk_window_resize(GTK_WINDOW(window_), rect.width, rect.height);
    gtk_window_move(GTK_WINDOW(window_), rect.x, rect.y);
    const int depth = display_depth();
    if (s != main_->scale() || (depth <= 16) != main_->dithered()) (void)main_->set_scale(s, depth);
  }

  // A new DPI or display layout: the scale is worked out again for the window's monitor and the window moved
  // so that it lies inside that monitor's work area.
  void refit() {
    // While minimised the work is put off; on_window_state runs it when the window is restored.
    if (iconified_) {
      refit_pending_ = true;
      return;
    }
    refit_pending_ = false;
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    // Uses the monitor holding the window once it is realised, else the one under the pointer.
    GdkMonitor* monitor =
        gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window) : monitor_under_pointer(display);
    if (monitor == nullptr) return;
    const PixelRect work = work_area(monitor);
    dpi_ = display_dpi(xdisplay_);
    const double s = window_scale(dpi_, work.width, work.height);
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    // Keeps the current position but clamps the resized rectangle into the work area.
    place(s, clamped_into(work, {x, y, window_width_px(s), window_height_px(s)}));
  }

  // Converts device pixels to MainWindow's units; for example, at scale 1.5, pixel 300 becomes
  // 200.
  double dips(double pixels) const { return pixels / main_->scale(); }

  // Copies MainWindow's frame onto the widget with the SOURCE operator, replacing the old pixels
  // rather than blending over them. A null frame is either a drawing failure, reported once
  // through an idle source, or no frame yet, in which case another draw is queued.
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    const Image* frame = self->main_->paint();
    if (frame == nullptr) {
      if (self->main_->drawing_failed()) {
        if (!self->gave_up_) {
          self->gave_up_ = true;
          g_idle_add(&GtkHost::on_drawing_failed, self);
        }
      } else {
        self->invalidate();
      }
      return TRUE;
    }
    Image& pixels = const_cast<Image&>(*frame);
    SurfacePtr surface = image_surface(pixels);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, surface.get(), 0, 0);
    cairo_paint(cr);
    return TRUE;
  }
  // Shows the failure outside the draw handler, then closes the window, which ends the loop
  // through on_destroy.
  static gboolean on_drawing_failed(gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    run_box(GTK_WINDOW(self->window_), BoxKind::error, BoxButtons::ok,
            draw_failure_text(self->main_->last_paint_error()));
    self->close_now();
    return G_SOURCE_REMOVE;
  }
  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    self->main_->on_pointer_move(self->dips(event->x), self->dips(event->y));
    return TRUE;
  }
  static gboolean on_leave(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    // Crossings caused by a grab (the press itself) are not the pointer leaving.
    if (event->mode == GDK_CROSSING_NORMAL) static_cast<GtkHost*>(data)->main_->on_pointer_leave();
    return TRUE;
  }
  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    // Only single presses of the primary button count; double and triple clicks arrive as other
    // event types and are ignored.
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return TRUE;
    gtk_widget_grab_focus(self->area_);
    // When on_button_down returns true, the press starts a window-manager move drag from the root
    // coordinates.
    if (self->main_->on_button_down(self->dips(event->x), self->dips(event->y))) {
      gtk_window_begin_move_drag(GTK_WINDOW(self->window_), static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    }
    return TRUE;
  }
  static gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    if (event->button != GDK_BUTTON_PRIMARY) return TRUE;
    self->main_->on_button_up(self->dips(event->x), self->dips(event->y));
    return TRUE;
  }
  static gboolean on_grab_broken(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkHost*>(data)->main_->on_capture_lost();
    // Returning FALSE lets GTK go on handling the broken grab.
    return FALSE;
  }
  static bool is_enter(guint key) { return key == GDK_KEY_Return || key == GDK_KEY_KP_Enter; }
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    // Only Enter is handled; other keys return FALSE and pass on to GTK.
    if (!is_enter(event->keyval)) return FALSE;
    // The server repeats a held key as further presses without releases in between.
    const bool repeat = self->enter_down_;
    self->enter_down_ = true;
    self->main_->on_enter_down(repeat);
    return TRUE;
  }
  static gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    if (!is_enter(event->keyval)) return FALSE;
    self->enter_down_ = false;
    self->main_->on_enter_up();
    return TRUE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    // A release may never arrive once focus is gone, so the held state is cleared here.
    self->enter_down_ = false;
    self->main_->on_focus_lost();
    return FALSE;
  }
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    // Updated on every window-state change; minimised() reports it.
    self->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (self->iconified_) {
      self->main_->on_tick();  // values jump to their targets and the timer stops
    } else if (self->refit_pending_) {
      self->refit();
    }
    return FALSE;
  }
  static void on_display_changed(GdkScreen*, gpointer data) { static_cast<GtkHost*>(data)->refit(); }
  static void on_composited_changed(GdkScreen* screen, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    self->main_->set_draw_border(!gdk_screen_is_composited(screen));
    self->invalidate();
  }
  static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type == PropertyNotify &&
        event->xproperty.atom == XInternAtom(self->xdisplay_, "RESOURCE_MANAGER", False)) {
      // Only an actual change of Xft.dpi refits; other edits that replace RESOURCE_MANAGER are
      // ignored.
      if (display_dpi(self->xdisplay_) != self->dpi_) self->refit();
    }
    // GDK_FILTER_CONTINUE lets GDK process the event as usual.
    return GDK_FILTER_CONTINUE;
  }
  // Undoes what create hooked onto the root window and the screen, then stops the timer and the
  // engine and ends gtk_main. The widget pointers are cleared so later calls such as close_now and
  // invalidate do nothing.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    gdk_window_remove_filter(self->root_, &GtkHost::on_root_event, self);
    g_signal_handlers_disconnect_by_data(gdk_screen_get_default(), self);
    self->set_animation_timer(false);
    self->main_->shut_down();
    self->window_ = nullptr;
    self->area_ = nullptr;
    gtk_main_quit();
  }
  static gboolean on_wake(gpointer data) {
    static_cast<GtkHost*>(data)->main_->on_wake();
    return G_SOURCE_REMOVE;
  }
  static gboolean on_timer(gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    self->main_->on_tick();
    // Removes itself if on_tick turned the timer off, since timer_ is then 0.
    return self->timer_ != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
  static gboolean on_demo(gpointer data) {
    static_cast<GtkHost*>(data)->main_->on_demo_timer();
    return G_SOURCE_REMOVE;
  }
  static gboolean on_close(gpointer data) {
    static_cast<GtkHost*>(data)->close_now();
    return G_SOURCE_REMOVE;
  }

  // Owns MainWindow; the destructor resets it before removing the pending sources.
  std::unique_ptr<MainWindow> main_;
  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  GdkWindow* root_ = nullptr;
  Display* xdisplay_ = nullptr;
  double dpi_ = k_default_dpi;
  // Id of the animation timeout, or 0 when none runs.
  guint timer_ = 0;
  bool iconified_ = false;
  // Set when a refit was asked for while minimised; the refit runs on restore.
  bool refit_pending_ = false;
  // Tracks whether Enter is held, to tell server repeats from new presses.
  bool enter_down_ = false;
  // Set once a drawing failure has been reported, so the report is queued only once.
  bool gave_up_ = false;
};

// The end of the user's session: the window goes, which stops the engine, and the loop ends with 0.
gboolean on_session_end(gpointer) {
  if (g_running != nullptr) g_running->close_now();
  // The handler stays in place until run_window removes it.
  return G_SOURCE_CONTINUE;
}

// The display went away (the X session ended): the engine still stops and writes its log before the process
// ends; nothing of GTK may run any more.
int on_display_lost(Display*) {
  if (g_running != nullptr) g_running->end_engine();
  // _Exit ends the process without atexit handlers or static destructors. If the handler returned,
  // Xlib would end the process itself.
  std::_Exit(0);
}

}  // namespace

bool open_display() {
  // The program scales itself; GTK must neither pick another backend nor scale the window on its own.
  g_setenv("GDK_BACKEND", "x11", TRUE);
  g_setenv("GDK_SCALE", "1", TRUE);
  g_unsetenv("GDK_DPI_SCALE");
  // raise_running_window matches this name and class in another instance's class hint.
  g_set_prgname(k_window_class);
  gdk_set_program_class(k_window_class);
  // gtk_init_check returns FALSE instead of aborting when no display can be opened.
  g_display_open = gtk_init_check(nullptr, nullptr) != FALSE;
  return g_display_open;
}

BoxAnswer show_message_box(BoxKind kind, BoxButtons buttons, const std::string& text) {
  return run_box(nullptr, kind, buttons, text);
}

// Searches the window manager's client list for a window whose class or name hint equals
// k_window_class, and asks the window manager to activate the first one in the Normal or Iconic
// state. Returns false when there is no display or client list, or when no window matches.
bool raise_running_window() {
  if (!g_display_open) return false;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Window root = DefaultRootWindow(display);
  const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, root, client_list, 0, 1 << 16, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) != Success ||
      data == nullptr) {
    return false;
  }
  // Copied out so the property buffer can be freed before the loop, which reuses type, format and
  // count.
  std::vector<Window> windows(reinterpret_cast<Window*>(data), reinterpret_cast<Window*>(data) + count);
  XFree(data);
  for (const Window window : windows) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) continue;
    const bool ours = (hint.res_class != nullptr && std::strcmp(hint.res_class, k_window_class) == 0) ||
                      (hint.res_name != nullptr && std::strcmp(hint.res_name, k_window_class) == 0);
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    if (!ours) continue;
    // Visible: WM_STATE Normal (1) or Iconic (3).
    unsigned char* state = nullptr;
    if (XGetWindowProperty(display, window, wm_state, 0, 2, False, wm_state, &type, &format, &count, &after, &state) !=
            Success ||
        state == nullptr) {
      continue;
    }
    // Xlib returns format-32 property items as long, so the state is read as a long.
    const long value = count > 0 ? reinterpret_cast<long*>(state)[0] : 0;
    XFree(state);
    if (value != NormalState && value != IconicState) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager-like tool: the request is the user's own
    event.xclient.data.l[1] = CurrentTime;
    // An activation request goes to the root window with these masks so that the window manager
    // receives it.
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
    // Stops at the first match.
    return true;
  }
  return false;
}

std::string start_failure_text(HResult value) {
  return fmt::format("Vexaworks Launcher could not start (error 0x{}).", hresult_text(value));
}

// Runs the launcher window until it closes. It returns 1 after an error box when there is no
// display or create fails, else 0 once gtk_main ends. end_engine runs after the loop in every
// case, which also covers a create that failed after MainWindow existed.
int run_window(const core::Services& services, MainWindowConfig config) {
  if (!g_display_open) {
    show_message_box(BoxKind::error, BoxButtons::ok, start_failure_text(k_fail));
    return 1;
  }
  GtkHost host;
  // The signal and display-loss handlers get no user data, so they reach this host through
  // g_running.
  g_running = &host;
  // Watched before the engine exists: a session that ends while the window is being made still stops it.
  const guint term = g_unix_signal_add(SIGTERM, &on_session_end, nullptr);
  const guint hup = g_unix_signal_add(SIGHUP, &on_session_end, nullptr);
  const guint interrupt = g_unix_signal_add(SIGINT, &on_session_end, nullptr);
  // Xlib calls this handler when the connection to the server breaks.
  XSetIOErrorHandler(&on_display_lost);
  const HResult hr = host.create(services, std::move(config));
  // gtk_main runs only if create succeeded; it ends through gtk_main_quit in on_destroy.
  if (!failed(hr)) gtk_main();
  g_source_remove(term);
  g_source_remove(hup);
  g_source_remove(interrupt);
  host.end_engine();
  // Cleared before host goes out of scope, so the display-loss handler cannot reach a destroyed
  // host.
  g_running = nullptr;
  if (failed(hr)) {
    show_message_box(BoxKind::error, BoxButtons::ok, start_failure_text(hr));
    return 1;
  }
  return 0;
}

}  // namespace vx::ui
