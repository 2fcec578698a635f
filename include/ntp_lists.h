// The generic first-in-first-out list: a head pointer and the address of
// the link that points at the last node. Every node type that goes into
// one begins with its `link` to the next node.
#ifndef NTP_LISTS_H
#define NTP_LISTS_H

// The anchor of a list of T. pptail is none while the list is empty, the
// address of phead while it holds one node, and otherwise the address of
// the next-to-last node's link field (so *pptail is always the last node).
template <typename T>
struct fifo_anchor {
    T *phead;
    T **pptail;
};

// The node shape every list shares: its first field is the link.
struct gen_node {
    gen_node *link;
};

// A list whose node type does not matter to the code at hand.
typedef fifo_anchor<gen_node> gen_fifo;

// Asserts the invariants of any fifo_anchor: phead and pptail both none
// or both set, and pptail where a walk from phead says it must be.
void check_gen_fifo_consistency(void *fifo);

// Appends node (its link cleared) as the last node of the list.
template <typename T>
inline void fifo_link_tail(fifo_anchor<T> &fifo, T *node) noexcept
{
    node->link = nullptr;
    if (fifo.pptail == nullptr) {
        fifo.phead = node;
        fifo.pptail = &fifo.phead;
    } else {
        (*fifo.pptail)->link = node;
        fifo.pptail = &(*fifo.pptail)->link;
    }
}

// Takes the first node off the list (its link cleared); none when empty.
template <typename T>
inline T *fifo_unlink_head(fifo_anchor<T> &fifo) noexcept
{
    T *node = fifo.phead;
    if (node == nullptr) {
        return nullptr;
    }
    fifo.phead = node->link;
    if (fifo.phead == nullptr) {
        fifo.pptail = nullptr;
    } else if (fifo.pptail == &node->link) {
        fifo.pptail = &fifo.phead;
    }
    node->link = nullptr;
    return node;
}

// Moves every node of from, in order, to the end of to; from ends empty.
// Constant time: the chain is linked on whole, only the tail is fixed up
// (a one-node list's tail is the address of its own anchor's head).
template <typename T>
inline void fifo_concat(fifo_anchor<T> &to, fifo_anchor<T> &from) noexcept
{
    if (from.phead == nullptr) {
        return;
    }
    // The link that will point at from's first node.
    T **link = (to.phead == nullptr) ? &to.phead : &(*to.pptail)->link;
    *link = from.phead;
    // A one-node from has its tail in its own anchor: the tail becomes the
    // link just set; otherwise from's tail points into its own nodes.
    to.pptail = (from.pptail == &from.phead) ? link : from.pptail;
    from.phead = nullptr;
    from.pptail = nullptr;
}

#endif
