#include "double_linklist.h"

qel_ret_t Double_Linklist::search(const Double_Linklist_Node* node, qel_u32* steps) const {
  Double_Linklist_Node* n = m_first;
  qel_u32 i = 0;
  for (;;) {
    if (!n) return ERROR_LIST_BROKEN;
    if (n == node) break;
    if (n == m_last) return ERROR_LIST_NOT_FOUND;
    n = n->get_next();
    i++;
  }
  if (steps) *steps = i;
  return 0;
}

void Double_Linklist::insert_between(Double_Linklist_Node* node, Double_Linklist_Node* prev,
                                     Double_Linklist_Node* next) {
  node->set_prev(prev);
  node->set_next(next);
  if (prev) prev->set_next(node);
  else m_first = node;
  if (next) next->set_prev(node);
  else m_last = node;
  m_count++;
}

void Double_Linklist::unlink(Double_Linklist_Node* node) {
  Double_Linklist_Node* p = node->get_prev();
  Double_Linklist_Node* n = node->get_next();
  if (p) p->set_next(n);
  else m_first = n;
  if (n) n->set_prev(p);
  else m_last = p;
  node->set_next(nullptr);
  node->set_prev(nullptr);
  m_count--;
}

qel_ret_t Double_Linklist::add(Double_Linklist_Node* node) {
  if (!node) return ERROR_LIST_NULL;
  if (!node->is_free()) return ERROR_LIST_LINKED;
  if (m_current) insert_between(node, m_current, m_current->get_next());
  else insert_between(node, nullptr, m_first);
  m_current = node;
  return 0;
}

qel_ret_t Double_Linklist::insert_after(Double_Linklist_Node* node, Double_Linklist_Node* after) {
  if (!node) return ERROR_LIST_NULL;
  if (!node->is_free()) return ERROR_LIST_LINKED;
  if (!after) {
    insert_between(node, nullptr, m_first);
    return 0;
  }
  qel_ret_t r = search(after, nullptr);
  if (r) return r;
  insert_between(node, after, after->get_next());
  return 0;
}

qel_ret_t Double_Linklist::add_first(Double_Linklist_Node* node) {
  if (!node) return ERROR_LIST_NULL;
  if (!node->is_free()) return ERROR_LIST_LINKED;
  insert_between(node, nullptr, m_first);
  return 0;
}

qel_ret_t Double_Linklist::add_last(Double_Linklist_Node* node) {
  if (!node) return ERROR_LIST_NULL;
  if (!node->is_free()) return ERROR_LIST_LINKED;
  insert_between(node, m_last, nullptr);
  return 0;
}

qel_ret_t Double_Linklist::append_list(Double_Linklist* other) {
  if (!other) return ERROR_LIST_NULL;
  if (other == this || other->m_count == 0) return 0;
  if (!m_first) {
    m_first = other->m_first;
    m_last = other->m_last;
  } else {
    m_last->set_next(other->m_first);
    other->m_first->set_prev(m_last);
    m_last = other->m_last;
  }
  m_count += other->m_count;
  other->m_first = other->m_last = other->m_current = nullptr;
  other->m_count = 0;
  return 0;
}

qel_ret_t Double_Linklist::check_integrity() {
  Double_Linklist_Node* prev = nullptr;
  Double_Linklist_Node* n = m_first;
  qel_u32 visited = 0;
  bool cursor_seen = (m_current == nullptr);
  while (n) {
    if (n->get_prev() != prev) return ERROR_LIST_BROKEN;
    if (++visited > m_count) return ERROR_LIST_BROKEN;
    if (n == m_current) cursor_seen = true;
    prev = n;
    n = n->get_next();
  }
  if (prev != m_last || visited != m_count || !cursor_seen) return ERROR_LIST_BROKEN;
  return 0;
}

qel_ret_t Double_Linklist::remove(Double_Linklist_Node* node, qel_bool forward) {
  if (!node) return ERROR_LIST_NULL;
  qel_ret_t r = search(node, nullptr);
  if (r) return r;
  if (node == m_current) m_current = forward ? node->get_next() : node->get_prev();
  unlink(node);
  return 0;
}

qel_ret_t Double_Linklist::get_index(Double_Linklist_Node* node, qel_u32* out) const {
  if (!node || !out) return ERROR_LIST_NULL;
  return search(node, out);
}

Double_Linklist_Node* Double_Linklist::get_at(qel_u32 index) const {
  if (index >= m_count) return nullptr;
  Double_Linklist_Node* n = m_first;
  for (qel_u32 i = 0; n && i < index; i++) n = n->get_next();
  return n;
}

qel_ret_t Double_Linklist::remove_current() {
  if (!m_current) return ERROR_LIST_NULL;
  Double_Linklist_Node* n = m_current;
  m_current = n->get_next();
  unlink(n);
  return 0;
}

void Double_Linklist::clear() {
  Double_Linklist_Node* n = m_first;
  for (qel_u32 i = 0; n && i < m_count; i++) {
    Double_Linklist_Node* next = n->get_next();
    n->set_next(nullptr);
    n->set_prev(nullptr);
    n = next;
  }
  m_count = 0;
  m_first = m_last = m_current = nullptr;
}

qel_ret_t Double_Linklist::link_nodes(Double_Linklist_Node* a, Double_Linklist_Node* b) {
  if (!a || !b) return ERROR_LIST_NULL;
  if (a == b) return ERROR_LIST_BROKEN;
  if (a->get_next() || b->get_prev()) return ERROR_LIST_LINKED;
  a->set_next(b);
  b->set_prev(a);
  return 0;
}

qel_ret_t Double_Linklist::unlink_nodes(Double_Linklist_Node* a, Double_Linklist_Node* b) {
  if (!a || !b) return ERROR_LIST_NULL;
  if (a == b || a->get_next() != b || b->get_prev() != a) return ERROR_LIST_BROKEN;
  a->set_next(nullptr);
  b->set_prev(nullptr);
  return 0;
}
