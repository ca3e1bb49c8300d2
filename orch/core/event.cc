// The event manager: the name table, subscriptions per type, three FIFO
// queues, and the manager "event" (instance "event-0").
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core_internal.h"
#include "event.h"
#include "log.h"
#include "netlib.h"
#include "netpayload.h"
#include "orch.h"
#include "request.h"


namespace {

// EMgrSendEvent copies an event and its data to the tail of the queue for its priority, and
// EMgrProcessNextEvent later takes one out, hands it to ExecuteEventHandler and frees it. A
// directed event goes to its destination by name, while a broadcast is resolved through the flows
// in g_flows, where subscribing and unsubscribing keep the names. Sending therefore never runs a
// handler itself. The queues and flows are plain statics without a lock, so calls belong on one
// thread.
const char *const kNames[EVT_MAX + 1] = {
#include "event_names.inc"
};

// Static storage, because g_names keeps pointers into it for types without a name. Eight bytes
// hold the largest number, 145, with room to spare.
char g_number_names[EVT_MAX + 1][8];
const char *g_names[EVT_MAX + 1];

EventFlowNode_s *g_flows[EVT_MAX + 1]; // index = type; flows in creation order

struct QueueNode {
  Event_s *event;
  QueueNode *next;
};

struct Queue {
  QueueNode *head;
  QueueNode *tail;
};

// The index is the priority. An empty queue has both pointers null, and EMgrSendEvent depends on
// that when it tests tail.
Queue g_queues[3];
EMgrTap_f g_tap = nullptr;

void fill_names() {
  for (int t = 0; t <= EVT_MAX; t++) {
    std::snprintf(g_number_names[t], sizeof g_number_names[t], "%d", t);
    g_names[t] = kNames[t] ? kNames[t] : g_number_names[t];
  }
}

// Compares 31 characters because set_name stores no more, so a longer name still finds its own
// flow. Null counts as "", which equals only the any-generator flow and is not a wildcard here.
bool generator_matches(const EventFlowNode_s *f, const char *generator) {
  return std::strncmp(f->generator, generator ? generator : "", sizeof f->generator - 1) == 0;
}

// The type indexes the table unchecked, so callers test its range first. A named generator does
// not fall back to the any-generator flow; that needs a second lookup.
EventFlowNode_s *find_flow(uint32_t type, const char *generator) {
  for (EventFlowNode_s *f = g_flows[type]; f; f = f->next)
    if (generator_matches(f, generator)) return f;
  return nullptr;
}

// The two argument errors of (un)subscribing, logged under the caller's name.
bool subscription_args_ok(const char *caller, uint32_t type, const char *subscriber) {
  if (type < EVT_FIRST_SUBSCRIBABLE || type > EVT_LAST_SUBSCRIBABLE) {
    OrchLog(3, "%s: Invalid event type %d!\n", caller, static_cast<int>(type));
    return false;
  }
  if (!subscriber) {
    OrchLog(3, "%s: Subscriber cannot be NULL!\n", caller);
    return false;
  }
  return true;
}

// The target must have 32 bytes. Longer names are cut to 31 characters, and null becomes "".
void set_name(char *out, const char *in) { std::snprintf(out, 32, "%s", in ? in : ""); }

void free_event(Event_s *e) {
  if (!e) return;
  std::free(e->data);
  std::free(e);
}

// Does not unlink the flow; the caller has to take it out of g_flows or reset the list itself.
void free_flow(EventFlowNode_s *f) {
  while (f->subscribers) {
    Subscriber_s *s = f->subscribers;
    f->subscribers = s->next;
    std::free(s);
  }
  std::free(f);
}

// Delivery walks a snapshot of the subscriber names, so handlers may
// subscribe and unsubscribe while an event is being delivered.
void deliver_to_flow(const EventFlowNode_s *f, Event_s *e) {
  if (!f) return;
  size_t n = 0;
  for (const Subscriber_s *s = f->subscribers; s; s = s->next) n++;
  if (n == 0) return;
  // Names are copied, not pointers, since a handler may free a subscriber or the whole flow. After
  // the copy f is not touched again. A subscriber removed during delivery still gets this event,
  // and one added meanwhile does not.
  char(*names)[32] = static_cast<char(*)[32]>(std::calloc(n, 32));
  if (!names) {
    OrchLog(2, "Memory allocation failed %s:%d\n", __FILE__, __LINE__);
    return;
  }
  size_t i = 0;
  for (const Subscriber_s *s = f->subscribers; s; s = s->next) std::memcpy(names[i++], s->instance, 32);
  for (i = 0; i < n; i++) ExecuteEventHandler(names[i], e);
  std::free(names);
}

} // namespace

extern "C" {

// Discards every flow and every queued event without delivering it, so a repeated call starts from
// an empty state. The tap is kept. On the first call the tables are still zero and only the names
// are filled.
int EMgrInitLib(void) {
  for (int t = 0; t <= EVT_MAX; t++) {
    for (EventFlowNode_s *f = g_flows[t]; f;) {
      EventFlowNode_s *next = f->next;
      free_flow(f);
      f = next;
    }
    g_flows[t] = nullptr;
  }
  for (Queue &q : g_queues) {
    while (q.head) {
      QueueNode *n = q.head;
      q.head = n->next;
      free_event(n->event);
      std::free(n);
    }
    q.tail = nullptr;
  }
  fill_names();
  return 1;
}

const char *EMgrReturnEventString(uint32_t id) {
  if (id >= EVT_MAX) return nullptr;
  // Covers callers that ask for a name before EMgrInitLib has run. Filling again later writes the
  // same text, so pointers already handed out stay valid.
  if (!g_names[id]) fill_names();
  return g_names[id];
}

uint32_t EMgrReturnEventId(const char *text) {
  if (!text) return 0;
  size_t len = std::strlen(text);
  for (uint32_t id = 0; id < EVT_MAX; id++) {
    const char *name = EMgrReturnEventString(id);
    // Only the length of text is compared, so a prefix is enough and the lowest matching id wins.
    // As 116 and 117 are named by their numbers, "11" gives 116 unless an earlier name starts with
    // it. A result of 0 may mean no match or id 0.
    if (std::strncmp(name, text, len) == 0) return id;
  }
  return 0;
}

int32_t EMgrSubcribeToEvent(uint32_t type, const char *generator, const char *subscriber) {
  if (!subscription_args_ok("EMgrSubcribeToEvent", type, subscriber)) return -3;
  EventFlowNode_s *f = find_flow(type, generator);
  // Subscribing twice succeeds without a second entry, so an event is not delivered twice through
  // the same flow.
  for (const Subscriber_s *s = f ? f->subscribers : nullptr; s; s = s->next)
    if (std::strncmp(s->instance, subscriber, 31) == 0) return 0;
  // Both records are made before either is linked, so a failure leaves no
  // flow without subscribers behind.
  Subscriber_s *s = static_cast<Subscriber_s *>(std::calloc(1, sizeof(Subscriber_s)));
  EventFlowNode_s *fresh = f ? nullptr : static_cast<EventFlowNode_s *>(std::calloc(1, sizeof(EventFlowNode_s)));
  if (!s || (!f && !fresh)) {
    // Either pointer may be null here, which free accepts.
    std::free(s);
    std::free(fresh);
    OrchLog(2, "Memory allocation failed %s:%d\n", __FILE__, __LINE__);
    OrchLog(3, "Could not add subscription for evt:%s generator:%s subscriber:%s\n", EMgrReturnEventString(type),
            generator ? generator : "", subscriber);
    return -2;
  }
  if (fresh) {
    set_name(fresh->generator, generator);
    EventFlowNode_s **fp = &g_flows[type];
    while (*fp) fp = &(*fp)->next;
    *fp = f = fresh;
  }
  set_name(s->instance, subscriber);
  // Added at the end, so a flow's subscribers are served in the order they subscribed.
  Subscriber_s **pp = &f->subscribers;
  while (*pp) pp = &(*pp)->next;
  *pp = s;
  return 0;
}

int32_t EMgrUnsubcribeFromEvent(uint32_t type, const char *generator, const char *subscriber) {
  if (!subscription_args_ok("EMgrUnsubcribeFromEvent", type, subscriber)) return -3;
  // fp points at the link, not the node, so the first flow and a later one are removed the same
  // way. The same holds for pp below.
  EventFlowNode_s **fp = &g_flows[type];
  while (*fp && !generator_matches(*fp, generator)) fp = &(*fp)->next;
  if (!*fp) {
    OrchLog(6, "No event subscription for evt:%s generator:%s subscriber:%s\n", EMgrReturnEventString(type),
            generator ? generator : "", subscriber);
    // Not being subscribed counts as success, so callers may unsubscribe without checking first.
    return 0;
  }
  EventFlowNode_s *f = *fp;
  bool found = false;
  for (Subscriber_s **pp = &f->subscribers; *pp; pp = &(*pp)->next) {
    if (std::strncmp((*pp)->instance, subscriber, 31) == 0) {
      Subscriber_s *s = *pp;
      *pp = s->next;
      std::free(s);
      found = true;
      break;
    }
  }
  if (!found)
    OrchLog(6, "RemoveSubscriberFromEventFlow: No subscriber %s for generator:%s\n", subscriber,
            generator ? generator : "");
  // A flow is removed with its last subscriber. This keeps the rule that an existing flow has at
  // least one, which lets EMgrSendEvent test for subscribers with find_flow alone.
  if (!f->subscribers) {
    *fp = f->next;
    free_flow(f);
  }
  return 0;
}

int32_t EMgrSendEvent(uint32_t type, uint32_t priority, const char *generator, const char *destination,
                      const void *data, uint32_t size) {
  bool bad = true;
  if (type >= EVT_MAX)
    OrchLog(3, "set_event_attributes: Invalid event type %d!\n", static_cast<int>(type));
  else if (priority > EVT_PRIORITY_HIGH)
    OrchLog(3, "set_event_attributes: Invalid event priority!\n");
  else if (!generator)
    OrchLog(3, "set_event_attributes: Generator cannot be NULL!\n");
  else if (size && !data)
    OrchLog(3, "set_event_attributes: Data cannot be NULL!\n");
  else
    bad = false;
  if (bad) {
    OrchLog(3, "EMgrSendEvent: Error in setting event paramaters!\n");
    return -1;
  }
  // A broadcast nobody would receive is dropped before anything is allocated. A directed event
  // skips this test, and a wrong destination shows only at delivery.
  if (!destination && !find_flow(type, generator) && !find_flow(type, nullptr)) {
    OrchLog(4, "EMgrSendEvent: No subscribers for evt:%s\n", EMgrReturnEventString(type));
    return 0;
  }
  Event_s *e = static_cast<Event_s *>(std::calloc(1, sizeof(Event_s)));
  if (!e) {
    OrchLog(2, "Memory allocation failed %s:%d\n", __FILE__, __LINE__);
    OrchLog(3, "EMgrSendEvent: Could not create event structure!\n");
    return -1;
  }
  e->type = type;
  e->priority = priority;
  set_name(e->generator, generator);
  if (destination) set_name(e->destination, destination);
  e->size = size;
  // The event gets its own copy, so the sender may pass a local variable and leave its function
  // before delivery.
  if (size) {
    e->data = std::malloc(size);
    if (!e->data) {
      OrchLog(2, "Memory allocation failed %s:%d\n", __FILE__, __LINE__);
      OrchLog(3, "EMgrSendEvent: Error in setting event paramaters!\n");
      free_event(e);
      return -1;
    }
    std::memcpy(e->data, data, size);
  }
  QueueNode *n = static_cast<QueueNode *>(std::calloc(1, sizeof(QueueNode)));
  if (!n) {
    OrchLog(2, "Memory allocation failed %s:%d\n", __FILE__, __LINE__);
    OrchLog(3, "EMgrSendEvent: Could not queue new event\n");
    free_event(e);
    return -2;
  }
  n->event = e;
  // The node joins the tail of its priority's queue, which keeps events of equal priority in
  // sending order.
  Queue &q = g_queues[priority];
  if (q.tail)
    q.tail->next = n;
  else
    q.head = n;
  q.tail = n;
  return 0;
}

int EMgrProcessNextEvent(void) {
  Queue *q = nullptr;
  // The search starts at the highest priority on each call. With a normal, a low and a high event
  // sent in that order, delivery is high, normal, low. A high event queued by a handler overtakes
  // everything of lower priority still waiting.
  for (int p = EVT_PRIORITY_HIGH; p >= 0; p--) {
    if (g_queues[p].head) {
      q = &g_queues[p];
      break;
    }
  }
  if (!q) return 0;
  // Unlink first: handlers may queue further events meanwhile.
  QueueNode *n = q->head;
  q->head = n->next;
  if (!q->head) q->tail = nullptr;
  Event_s *e = n->event;
  // Only the node is released here; the event must last until the final handler has returned.
  std::free(n);
  if (e->destination[0]) {
    int32_t rc = ExecuteEventHandler(e->destination, e);
    // These two results are taken to mean that no such instance could be reached; any other value
    // is the handler's own and is ignored.
    if (rc == -1 || rc == -2) {
      OrchLog(3, "Invalid destination module %s\n", e->destination);
      if (g_tap) g_tap(e);
    }
  } else {
    // Looked up again because the subscribers seen when the event was sent may have left since.
    // Either pointer may be null, which deliver_to_flow accepts.
    EventFlowNode_s *own = find_flow(e->type, e->generator);
    EventFlowNode_s *any = find_flow(e->type, nullptr);
    if (!own && !any) {
      OrchLog(3, "Generic event needs to have at least 1 subscriber!\n");
    } else {
      // A generator named "" has only the any-generator flow.
      if (own != any) deliver_to_flow(own, e);
      // Look the any-generator flow up again: the first deliveries may have
      // removed it.
      deliver_to_flow(find_flow(e->type, nullptr), e);
    }
  }
  // The data is freed with the event, so a handler that needs it later has to make a copy.
  free_event(e);
  return EMgrEventsPending();
}

int EMgrEventsPending(void) {
  for (const Queue &r : g_queues)
    if (r.head) return 1;
  return 0;
}

void EMgrSetTap(EMgrTap_f tap) { g_tap = tap; }

// Returns the live record, not a copy. It may be freed when its last subscriber leaves, so it
// should not be kept.
EventFlowNode_s *EMgrGetSubscribers(uint32_t type, const char *generator) {
  if (type >= EVT_MAX) return nullptr;
  if (!g_flows[type]) {
    OrchLog(6, "EMgrReturnSubscribers: No subscribers for evt:%s\n", EMgrReturnEventString(type));
    return nullptr;
  }
  return find_flow(type, generator);
}

} // extern "C"

namespace {

// Subscribes with a null generator to hear of interfaces from every source. EventStop does not
// undo this, and a later start adds no duplicates because a repeated subscription is ignored.
uint32_t EventStart(Manager_s *, Instance_s *inst) {
  EMgrSubcribeToEvent(EVT_IFACE_UP, nullptr, inst->name);
  EMgrSubcribeToEvent(EVT_IP_ASSIGNED, nullptr, inst->name);
  inst->state = INST_RUNNING;
  return 0;
}

uint32_t EventStop(Manager_s *, Instance_s *inst) {
  // The state is set before the event is queued, so devmgr finds the instance already stopped. The
  // generator field tells DevEvent which instance it was, and the data stays empty.
  inst->state = INST_STOPPED;
  EMgrSendEvent(EVT_INST_STOPPED, EVT_PRIORITY_NORMAL, inst->name, "devmgr-0", nullptr, 0);
  return 0;
}

int32_t EventEvent(Manager_s *, Instance_s *inst, Event_s *e) {
  if (e->type != EVT_IFACE_UP && e->type != EVT_IP_ASSIGNED) return 1;
  // The name sits at offset 4 of an interface record and at 0 of an address
  // record; a payload shorter than the record gives what it covers.
  char ifname[16];
  if (e->type == EVT_IFACE_UP)
    PayloadGetText(ifname, sizeof ifname, e->data, e->size, offsetof(IfaceInfo_s, ifname), sizeof ifname);
  else
    PayloadGetText(ifname, sizeof ifname, e->data, e->size, offsetof(IpInfo_s, ifname), sizeof ifname);
  // The sender's name is stored with the interface. An empty name, as from a payload too short to
  // hold one, adds nothing.
  if (ifname[0]) NetlibInsertIfaceNode(ifname, e->generator);
  (void)inst;
  return 0;
}

// Adds the groups of one flow to a query answer; n counts groups.
void answer_flow(Instance_s *inst, UIKeyList_s *response, uint32_t id, const EventFlowNode_s *f, int *n,
                 const char *generator) {
  // Each subscriber forms one group sharing a number. With n at 0 and no generator the keys are
  // "event0" and "subscriber0", and a generator adds "generator0". The count is raised through the
  // pointer, so numbering runs on across event types.
  for (const Subscriber_s *s = f ? f->subscribers : nullptr; s; s = s->next) {
    char key[32];
    std::snprintf(key, sizeof key, "event%d", *n);
    QueryAddToResponse(inst->name, response, key, EMgrReturnEventString(id));
    if (generator) {
      std::snprintf(key, sizeof key, "generator%d", *n);
      QueryAddToResponse(inst->name, response, key, generator);
    }
    std::snprintf(key, sizeof key, "subscriber%d", *n);
    QueryAddToResponse(inst->name, response, key, s->instance);
    (*n)++;
  }
}

// "generic_events" lists the any-generator flows, and "events_of" those of the generator given as
// value. A missing value gives 22 and an unknown key 1. No match is not an error: the answer is
// simply empty.
uint32_t EventQuery(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  bool generic = std::strcmp(key, "generic_events") == 0;
  if (!generic && std::strcmp(key, "events_of") != 0) {
    OrchLog(7, "Query-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  if (!generic && (!value || !*value)) return 22;
  int n = 0;
  for (uint32_t id = EVT_FIRST_SUBSCRIBABLE; id <= EVT_LAST_SUBSCRIBABLE; id++) {
    const EventFlowNode_s *f = EMgrGetSubscribers(id, generic ? nullptr : value);
    answer_flow(inst, response, id, f, &n, generic ? nullptr : value);
  }
  return 0;
}

} // namespace

// Sets no command handler, so CommandHnd stays as OrchAllocate left it.
extern "C" Manager_s *CreateEventOrch(void) {
  Manager_s *mgr = OrchAllocate("event");
  if (!mgr) {
    OrchLog(2, "Memory allocation failed %s:%d\n", __FILE__, __LINE__);
    return nullptr;
  }
  mgr->StartInst = EventStart;
  mgr->StopInst = EventStop;
  mgr->EventHnd = EventEvent;
  mgr->QueryHnd = EventQuery;
  return mgr;
}
