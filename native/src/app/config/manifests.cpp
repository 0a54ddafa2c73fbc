/*
 * Describes every command module as a permission manifest: the program's own commands under
 * kOwnModule and the framework modules and add-ons listed in framework_modules. rule_manifest
 * gives each command an allow and a deny permission; build_manifests then adds a default set per
 * framework module and, for the opener, a permission whose scope lists URL patterns. The grants
 * code reads these manifests by module key and permission identifier, so each name in a default
 * set must equal an identifier made here or be a full ":default" reference, or building the grants
 * throws.
 */
#include "app/config/manifests.hpp"

#include <utility>

#include "app/host/command_table.hpp"

namespace velmar {

namespace {

// One module: its manifest key, its command names, and the names its default set lists.
struct Module {
  std::string_view key;
  std::vector<std::string_view> commands;
  // build_manifests gives every framework module a default set; an empty list here makes a set
  // with no members, which then grants nothing.
  std::vector<std::string_view> default_set;  // empty: no default set at all
};

// The framework's own command modules and the add-ons that have commands. Only the
// default sets reach a window; the other commands are listed so that the manifests
// describe each module whole.
const std::vector<Module>& framework_modules() {
  // The "core" entry has no commands of its own; its default set only names the other core
  // modules' default sets, so granting "core:default" expands into all of them.
  static const std::vector<Module> modules{
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows", "app_show", "app_hide",
        "default_window_icon", "set_app_theme", "set_dock_visibility",
        "fetch_data_store_identifiers", "remove_data_store", "exit"},
       {"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
        "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
        "allow-supports-multiple-windows"}},
      {"core:event",
       {"listen", "unlisten", "emit", "emit_to"},
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"new", "from_bytes", "from_path", "rgba", "size"},
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"},
       {"allow-new",
        "allow-append",
        "allow-prepend",
        "allow-insert",
        "allow-remove",
        "allow-remove-at",
        "allow-items",
        "allow-get",
        "allow-popup",
        "allow-create-default",
        "allow-set-as-app-menu",
        "allow-set-as-window-menu",
        "allow-text",
        "allow-set-text",
        "allow-is-enabled",
        "allow-set-enabled",
        "allow-set-accelerator",
        "allow-set-as-windows-menu-for-nsapp",
        "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked",
        "allow-set-checked",
        "allow-set-icon"}},
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"},
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
        "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"},
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
        "allow-set-icon-as-template", "allow-set-icon-with-as-template",
        "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
        "create_webview", "create_webview_window", "webview_close", "webview_show", "webview_hide",
        "set_webview_size", "set_webview_position", "set_webview_focus", "set_webview_auto_resize",
        "set_webview_zoom", "set_webview_background_color", "clear_all_browsing_data", "reparent",
        "print"},
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"core:window",
       {"get_all_windows",
        "scale_factor",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "is_fullscreen",
        "is_minimized",
        "is_maximized",
        "is_focused",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_visible",
        "is_enabled",
        "title",
        "current_monitor",
        "primary_monitor",
        "monitor_from_point",
        "available_monitors",
        "cursor_position",
        "theme",
        "is_always_on_top",
        "activity_name",
        "scene_identifier",
        "internal_toggle_maximize",
        "start_dragging",
        "create",
        "center",
        "request_user_attention",
        "set_enabled",
        "set_resizable",
        "set_maximizable",
        "set_minimizable",
        "set_closable",
        "set_title",
        "maximize",
        "unmaximize",
        "toggle_maximize",
        "minimize",
        "unminimize",
        "show",
        "hide",
        "close",
        "destroy",
        "set_decorations",
        "set_shadow",
        "set_effects",
        "set_always_on_top",
        "set_always_on_bottom",
        "set_visible_on_all_workspaces",
        "set_content_protected",
        "set_size",
        "set_min_size",
        "set_max_size",
        "set_size_constraints",
        "set_position",
        "set_fullscreen",
        "set_simple_fullscreen",
        "set_focus",
        "set_focusable",
        "set_skip_taskbar",
        "set_cursor_grab",
        "set_cursor_visible",
        "set_cursor_icon",
        "set_cursor_position",
        "set_ignore_cursor_events",
        "start_resize_dragging",
        "set_progress_bar",
        "set_badge_count",
        "set_badge_label",
        "set_overlay_icon",
        "set_icon",
        "set_title_bar_style",
        "set_theme",
        "set_background_color",
        "internal_on_mousemove"},
       {"allow-get-all-windows",    "allow-scale-factor",
        "allow-inner-position",     "allow-outer-position",
        "allow-inner-size",         "allow-outer-size",
        "allow-is-fullscreen",      "allow-is-minimized",
        "allow-is-maximized",       "allow-is-focused",
        "allow-is-decorated",       "allow-is-resizable",
        "allow-is-maximizable",     "allow-is-minimizable",
        "allow-is-closable",        "allow-is-visible",
        "allow-is-enabled",         "allow-title",
        "allow-current-monitor",    "allow-primary-monitor",
        "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position",    "allow-theme",
        "allow-is-always-on-top",   "allow-activity-name",
        "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
      {"deep-link",
       {"get_current", "register", "unregister", "is_registered"},
       {"allow-get-current"}},
      {"opener",
       {"open_url", "open_path", "reveal_item_in_dir"},
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
  };
  return modules;
}

// For each command, makes one allow and one deny permission keyed by the identifier permission_id
// builds; a command listed twice keeps its first pair, as emplace does not replace.
shell::PermissionManifest rule_manifest(const std::vector<std::string_view>& commands) {
  shell::PermissionManifest m;
  for (auto c : commands) {
    // The prefix decides which list the command goes to: allow permissions list it as allowed,
    // deny permissions as denied.
    for (auto prefix : {"allow", "deny"}) {
      shell::Permission p;
      p.identifier = shell::permission_id(prefix, c);
      (prefix == std::string_view("allow") ? p.commands_allowed : p.commands_denied)
          .emplace_back(c);
      m.permissions.emplace(p.identifier, std::move(p));
    }
  }
  return m;
}

}  // namespace

// The own module gets allow and deny permissions only, with no default set; its commands reach a
// window through the explicit allow references the grants code builds.
std::map<std::string, shell::PermissionManifest> build_manifests() {
  std::map<std::string, shell::PermissionManifest> manifests;
  std::vector<std::string_view> own;
  for (const auto& c : kCommands) own.push_back(c.name);
  // The own module is added first, and emplace keeps the first entry, so a framework module with
  // the same key would not replace it.
  manifests.emplace(kOwnModule, rule_manifest(own));
  for (const auto& mod : framework_modules()) {
    auto m = rule_manifest(mod.commands);
    // The extra opener permission has a URL scope but no commands, so on its own it adds no
    // command keys to any grant.
    if (mod.key == "opener") {
      shell::Permission urls;
      urls.identifier = "allow-default-urls";
      urls.scope_allowed = std::vector<Json>{
          {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
      m.permissions.emplace(urls.identifier, std::move(urls));
    }
    // Default set names from the table become this module's members; expand resolves each against
    // this module unless it ends in ":default".
    m.default_set = shell::PermissionSet{
        "default", "", std::vector<std::string>(mod.default_set.begin(), mod.default_set.end())};
    // Keys are module names such as "core:window", matching the part before the last colon of a
    // reference.
    manifests.emplace(std::string(mod.key), std::move(m));
  }
  return manifests;
}

}  // namespace velmar
