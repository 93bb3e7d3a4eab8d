#pragma once

// The application's accessibility tree on the desktop's accessibility bus (AT-SPI), as
// assistive technology reads it: the end-to-end tests find the rows, buttons and texts of
// another process there, by their text, and where they are on the screen. The target defines
// QT_NO_KEYWORDS (GLib's headers name members "signals").
#include <atspi/atspi.h>

#include <functional>
#include <optional>
#include <string>

namespace velto::e2e {

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

// The application's accessibility tree on the desktop's accessibility bus, read afresh on every
// call (nothing cached: the pages replace their widgets).
class AccessibleApplication {
public:
    explicit AccessibleApplication(long long pid) : pid_(static_cast<guint>(pid)) {
        static const bool initialised = [] {
            atspi_init();
            atspi_set_timeout(5000, 15000);
            return true;
        }();
        (void)initialised;
    }

    // The on-screen box of the showing element named `name`, of `role` (any role when
    // ATSPI_ROLE_INVALID).
    std::optional<Box> find(const std::string& name, AtspiRole role = ATSPI_ROLE_INVALID) {
        std::optional<Box> found;
        forEachFreshApplication([&](AtspiAccessible* app) {
            if (!found) found = search(app, name, role, 0);
        });
        return found;
    }

    // Whether the showing element named `name`, of `role`, is enabled; nothing while none shows.
    std::optional<bool> enabled(const std::string& name, AtspiRole role) {
        std::optional<bool> found;
        forEachFreshApplication([&](AtspiAccessible* app) {
            if (!found) found = has(app, name, role, ATSPI_STATE_ENABLED, 0);
        });
        return found;
    }

    // The names of every showing element, in the tree's order.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        forEachFreshApplication([&](AtspiAccessible* app) {
            eachShowing(app, 0, [&](AtspiAccessible* node, int) { out.push_back(name(node)); });
        });
        return out;
    }

    // The names of every showing element, for failure messages.
    std::string describe() {
        std::string out;
        forEachApplication([&](AtspiAccessible* app) {
            eachShowing(app, 0, [&](AtspiAccessible* node, int depth) {
                gchar* role = atspi_accessible_get_role_name(node, nullptr);
                out += std::string(2 * depth + 2, ' ') + (role ? role : "?") + " \"" +
                       name(node) + "\"\n";
                g_free(role);
            });
        });
        return out.empty() ? "  (the application is not on the accessibility bus)\n" : out;
    }

private:
    void forEachApplication(const std::function<void(AtspiAccessible*)>& fn) {
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop) return;
        const gint count = atspi_accessible_get_child_count(desktop, nullptr);
        for (gint i = 0; i < count; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
            if (!app) continue;
            if (atspi_accessible_get_process_id(app, nullptr) == pid_) fn(app);
            g_object_unref(app);
        }
        g_object_unref(desktop);
    }
    // Each application with its cached tree dropped, so that what is read is what shows now.
    void forEachFreshApplication(const std::function<void(AtspiAccessible*)>& fn) {
        forEachApplication([&](AtspiAccessible* app) {
            atspi_accessible_set_cache_mask(app, ATSPI_CACHE_NONE);
            atspi_accessible_clear_cache(app);
            fn(app);
        });
    }

    static bool showing(AtspiAccessible* node) {
        AtspiStateSet* states = atspi_accessible_get_state_set(node);
        const bool shown = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
        if (states) g_object_unref(states);
        return shown;
    }

    static std::string name(AtspiAccessible* node) {
        gchar* text = atspi_accessible_get_name(node, nullptr);
        std::string out = text ? text : "";
        g_free(text);
        return out;
    }

    static std::optional<Box> extents(AtspiAccessible* node) {
        AtspiComponent* component = atspi_accessible_get_component_iface(node);
        if (!component) return std::nullopt;
        AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
        g_object_unref(component);
        if (!r) return std::nullopt;
        Box box{r->x, r->y, r->width, r->height};
        g_free(r);
        if (box.width <= 0 || box.height <= 0) return std::nullopt;
        return box;
    }

    template <class Visit>
    static void children(AtspiAccessible* node, int depth, Visit visit) {
        if (depth > 40) return;
        const gint count = atspi_accessible_get_child_count(node, nullptr);
        for (gint i = 0; i < count; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
            if (!child) continue;
            const bool more = visit(child);
            g_object_unref(child);
            if (!more) return;
        }
    }

    std::optional<bool> has(AtspiAccessible* node, const std::string& wanted, AtspiRole role,
                            AtspiStateType state, int depth) {
        std::optional<bool> found;
        children(node, depth, [&](AtspiAccessible* child) {
            if (!showing(child)) return true;
            if (name(child) == wanted && atspi_accessible_get_role(child, nullptr) == role) {
                AtspiStateSet* states = atspi_accessible_get_state_set(child);
                found = states && atspi_state_set_contains(states, state);
                if (states) g_object_unref(states);
            }
            if (!found) found = has(child, wanted, role, state, depth + 1);
            return !found;
        });
        return found;
    }

    std::optional<Box> search(AtspiAccessible* node, const std::string& wanted, AtspiRole role,
                              int depth) {
        std::optional<Box> found;
        children(node, depth, [&](AtspiAccessible* child) {
            if (!showing(child)) return true;
            if (name(child) == wanted &&
                (role == ATSPI_ROLE_INVALID || atspi_accessible_get_role(child, nullptr) == role))
                found = extents(child);
            if (!found) found = search(child, wanted, role, depth + 1);
            return !found;
        });
        return found;
    }

    // Every showing element below `node`, in the tree's order, with its depth.
    template <class Visit>
    static void eachShowing(AtspiAccessible* node, int depth, const Visit& visit) {
        children(node, depth, [&](AtspiAccessible* child) {
            if (!showing(child)) return true;
            visit(child, depth);
            eachShowing(child, depth + 1, visit);
            return true;
        });
    }

    guint pid_;
};

}  // namespace velto::e2e
