/* Measures how long the window takes to answer the window manager's ping (_NET_WM_PING), the way
 * a desktop decides that a window hangs. Finds the top-level window of a process (_NET_WM_PID),
 * pings it every `interval` ms for `seconds` s, and prints one answer time per line (ms; a ping
 * unanswered within 10 s counts as 10000). Usage: window_ping_probe PID SECONDS [INTERVAL_MS] */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <poll.h>
#include <xcb/xcb.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
    xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    free(r);
    return a;
}

/* A shown child of the root whose _NET_WM_PID is `pid` and that takes _NET_WM_PING. */
static xcb_window_t find_window(xcb_connection_t* c, xcb_window_t root, uint32_t pid, xcb_atom_t pid_atom,
                                xcb_atom_t protocols, xcb_atom_t ping) {
    xcb_window_t found = XCB_NONE;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), NULL);
    if (!tree) return XCB_NONE;
    xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_NONE; ++i) {
        xcb_get_property_reply_t* p =
            xcb_get_property_reply(c, xcb_get_property(c, 0, children[i], pid_atom, XCB_ATOM_CARDINAL, 0, 1), NULL);
        int match = p && xcb_get_property_value_length(p) == 4 && *(uint32_t*)xcb_get_property_value(p) == pid;
        free(p);
        if (!match) continue;
        /* The shown window, not a hidden helper of the toolkit. */
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), NULL);
        const int viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
        if (!viewable) continue;
        xcb_get_property_reply_t* q =
            xcb_get_property_reply(c, xcb_get_property(c, 0, children[i], protocols, XCB_ATOM_ATOM, 0, 32), NULL);
        if (q) {
            xcb_atom_t* list = xcb_get_property_value(q);
            for (int k = 0; k < xcb_get_property_value_length(q) / 4; ++k)
                if (list[k] == ping) found = children[i];
        }
        free(q);
    }
    free(tree);
    return found;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s PID SECONDS [INTERVAL_MS]\n", argv[0]);
        return 2;
    }
    const uint32_t pid = (uint32_t)strtoul(argv[1], NULL, 10);
    const double seconds = atof(argv[2]);
    const double interval = argc > 3 ? atof(argv[3]) : 100.0;
    xcb_connection_t* c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t pid_atom = atom(c, "_NET_WM_PID"), protocols = atom(c, "WM_PROTOCOLS"),
                     ping = atom(c, "_NET_WM_PING");
    /* The answer is sent to the root window for the window manager: listen there. */
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    xcb_window_t target = XCB_NONE;
    for (double waited = 0; target == XCB_NONE && waited < 60000; waited += 100) {
        target = find_window(c, root, pid, pid_atom, protocols, ping);
        if (target == XCB_NONE) {
            struct timespec pause = {0, 100 * 1000000L};
            nanosleep(&pause, NULL);
        }
    }
    if (target == XCB_NONE) {
        fprintf(stderr, "no window of process %u takes _NET_WM_PING\n", pid);
        return 1;
    }
    const double end = now_ms() + seconds * 1000.0;
    uint32_t serial = 1;
    struct pollfd pfd = {xcb_get_file_descriptor(c), POLLIN, 0};
    while (now_ms() < end) {
        xcb_client_message_event_t ev;
        memset(&ev, 0, sizeof ev);
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = target;
        ev.type = protocols;
        ev.data.data32[0] = ping;
        ev.data.data32[1] = ++serial; /* stands for the timestamp: matched in the answer */
        ev.data.data32[2] = target;
        const double sent = now_ms();
        xcb_send_event(c, 0, target, XCB_EVENT_MASK_NO_EVENT, (const char*)&ev);
        xcb_flush(c);
        double answered = -1;
        while (answered < 0 && now_ms() - sent < 10000) {
            xcb_generic_event_t* e;
            while ((e = xcb_poll_for_event(c)) != NULL) {
                if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                    xcb_client_message_event_t* m = (xcb_client_message_event_t*)e;
                    if (m->data.data32[0] == ping && m->data.data32[1] == serial) answered = now_ms();
                }
                free(e);
            }
            if (answered < 0) poll(&pfd, 1, 5);
            if (xcb_connection_has_error(c)) return 1;
        }
        printf("%.3f\n", answered < 0 ? 10000.0 : answered - sent);
        fflush(stdout);
        const double next = sent + interval;
        while (now_ms() < next) {
            struct timespec pause = {0, 2 * 1000000L};
            nanosleep(&pause, NULL);
        }
    }
    xcb_disconnect(c);
    return 0;
}
