/* The peer of a one-shot ramulet in benchmarks/ramulet.sh: ZooKeeper's own C client opens a
 * session, reads one node, prints its data and closes the session.
 *   zookeeper_c_get host:port[,host:port...] path
 */
#include <zookeeper/zookeeper.h>

#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
/* 0 while connecting, 1 once connected, -1 when the session failed. */
static int state = 0;

static void watcher(zhandle_t * zh, int type, int session_state, const char * path, void * context)
{
    (void)zh;
    (void)path;
    (void)context;
    if (type != ZOO_SESSION_EVENT)
        return;
    pthread_mutex_lock(&lock);
    state = session_state == ZOO_CONNECTED_STATE ? 1 : -1;
    pthread_cond_signal(&changed);
    pthread_mutex_unlock(&lock);
}

int main(int argc, char ** argv)
{
    if (argc != 3)
    {
        fprintf(stderr, "usage: %s hosts path\n", argv[0]);
        return 2;
    }
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
    /* The same session time-out as ramulet's. */
    zhandle_t * zh = zookeeper_init(argv[1], watcher, 30000, 0, 0, 0);
    if (!zh)
        return 1;

    pthread_mutex_lock(&lock);
    while (state == 0)
        pthread_cond_wait(&changed, &lock);
    const int connected = state == 1;
    pthread_mutex_unlock(&lock);

    int rc = ZCONNECTIONLOSS;
    if (connected)
    {
        char data[4096];
        int length = sizeof(data);
        struct Stat stat;
        rc = zoo_get(zh, argv[2], 0, data, &length, &stat);
        if (rc == ZOK)
            printf("Data: %.*s\n", length < 0 ? 0 : length, data);
        else
            fprintf(stderr, "%s\n", zerror(rc));
    }
    zookeeper_close(zh);
    return rc == ZOK ? 0 : 1;
}
