/* What the stress plugin and its test share: payload lengths by purpose,
 * the payload header's magic, and the counters the plugin reports. */
#ifndef VDZ_STRESS_PLUGIN_H
#define VDZ_STRESS_PLUGIN_H

#define STRESS_MAGIC       0x535A4456u /* "VDZS" */
#define STRESS_SPAN        2048u
#define STRESS_POST_MIN    20000u /* posts and live frames */
#define STRESS_REPLY_MIN   24000u /* replies, admitted or refused */
#define STRESS_REQUEST_MIN 28000u /* requests: each Read thread's copy */

enum {
    C_ACCEPTED_PAYLOAD, /* own posts, live frames and replies accepted with payload */
    C_ACCEPTED_EMPTY,   /* ... and without */
    C_SEEN_OWN_PAYLOAD, /* own accepted events delivered back, with payload */
    C_SEEN_OWN_EMPTY,
    C_DELIVERIES, /* Write and IOCTL notifications received */
    C_DAMAGED,    /* payloads whose header or pattern was wrong */
    C_KEPT,
    C_RELEASES,
    C_KEPT_LEFT, /* kept and never released, at Unload */
    C_LIVE_ACCEPTED,
    C_LIVE_REFUSED,
    C_REQUESTS,
    C_BLOCKS,
    C_READS,           /* Read calls for requests */
    C_READS_PAYLOAD,   /* ... that carried a payload copy */
    C_REPLIES,         /* replies accepted */
    C_REPLIES_PAYLOAD, /* ... of them with payload */
    C_REPLIES_REFUSED, /* replies refused: blocked key, or not a reader */
    C_REFUSED_PAYLOAD, /* ... of them with payload */
    C_THREADS_IN,      /* core threads entering the plugin (worker, readers) */
    C_THREADS_OUT,
    C_UNEXPECTED, /* a result code the post could not give */
    STRESS_COUNTERS
};

#define STRESS_COUNTER_NAMES \
    { \
        "acceptedPayload", "acceptedEmpty", "seenOwnPayload", "seenOwnEmpty", "deliveries", \
            "damaged", "kept", "releases", "keptLeft", "liveAccepted", "liveRefused", "requests", \
            "blocks", "reads", "readsPayload", "replies", "repliesPayload", "repliesRefused", \
            "refusedPayload", "threadsIn", "threadsOut", "unexpected" \
    }

#endif
