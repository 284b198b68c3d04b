/* Mutexes and threads: a re-entrant lock shared by two threads. */
#include <stdio.h>

#include <nebrix/mutex.h>
#include <nebrix/thread.h>

/* Ends the program with 1 when a result is not the one expected. */
#define EXPECT(c) \
    do { if (!(c)) { fprintf(stderr, "failed: %s\n", #c); return 1; } } while (0)

static sdk_mutex lock; /* storage of our own; sdk_mutex_create(0) allocates one instead */
static long counter;
static int refused;

static unsigned add(void* arg) { /* a thread routine: unsigned f(void*) */
    long i;
    for (i = 0; i < *(long*)arg; i++) {
        sdk_mutex_lock(&lock);
        sdk_mutex_lock(&lock); /* the owner may take it again... */
        counter++;
        sdk_mutex_unlock(&lock); /* ...and releases it as often */
        sdk_mutex_unlock(&lock);
    }
    return 0;
}

static unsigned probe(void* arg) {
    (void)arg;
    refused = !sdk_mutex_try_lock(&lock); /* 0 while another thread holds it */
    return 0;
}

int main(void) {
    pthread_t a, b, p;
    long n = 100000;

    sdk_mutex_init(&lock, 0); /* always re-entrant, whatever the second argument says */

    sdk_mutex_lock(&lock);
    EXPECT(sdk_thread_create(&p, 0, probe, NULL) == 1); /* stack size 0: 1 MiB */
    sdk_thread_join(&p);                                 /* once per thread: join or detach */
    sdk_mutex_unlock(&lock);
    EXPECT(refused);

    EXPECT(sdk_thread_create(&a, 0, add, &n) == 1 && sdk_thread_create(&b, 0, add, &n) == 1);
    sdk_thread_join(&a);
    sdk_thread_join(&b);
    sdk_mutex_destroy(&lock);
    printf("try_lock refused while main held the lock; counter %ld of %ld\n", counter, 2 * n);
    EXPECT(counter == 2 * n);
    return 0;
}
