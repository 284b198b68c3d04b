/* Function map: handlers found by slot number or by text key. */
#include <stdio.h>

#include <nebrix/function_map.h>

/* Ends the program with 1 when a result is not the one expected. */
#define EXPECT(c) \
    do { if (!(c)) { fprintf(stderr, "failed: %s\n", #c); return 1; } } while (0)

typedef int (*handler)(int);

static int play(int speed) {
    printf("play at %dx\n", speed);
    return 1;
}

static int stop(int after) {
    printf("stop after %d s\n", after);
    return 2;
}

int main(void) {
    function_map* slots = function_map_create_index(8); /* slots 0 to 7 */
    function_map* keys = function_map_create(MAP_TYPE_KEY);
    function_map_item* item;

    /* An index map: a slot holds one value; binding it again replaces the value. */
    EXPECT(function_map_bind_index(slots, 3, (void*)play) == 0);
    EXPECT(function_map_bind_index(slots, 8, (void*)stop) == -1); /* no slot 8: reported */
    EXPECT(((handler)*function_map_get_index_map(slots, 3))(2) == 1);
    EXPECT(*function_map_get_index_map(slots, 4) == NULL); /* nothing bound there */

    /* A key map: keys are cut to 31 characters, and the first binding of a key answers. */
    function_map_bind_key(keys, "PLAY", (void*)play);
    function_map_bind_key(keys, "PLAY", (void*)stop); /* kept, never found */
    function_map_bind_key(keys, "STOP_AFTER_THE_CURRENT_RECORDING_ENDS", (void*)stop);
    EXPECT((item = function_map_get_key_map(keys, "PLAY")) != NULL);
    EXPECT(((handler)item->func)(1) == 1);
    /* The same first 31 characters: the same key. */
    EXPECT((item = function_map_get_key_map(keys, "STOP_AFTER_THE_CURRENT_RECORDING")) != NULL);
    EXPECT(((handler)item->func)(5) == 2);
    printf("found \"%s\"\n", item->key);
    EXPECT(function_map_get_key_map(keys, "play") == NULL); /* keys are case-sensitive */

    /* Both maps are freed; for a key map the answer is -1 all the same, as it always was. */
    EXPECT(function_map_destroy(slots) == 0);
    EXPECT(function_map_destroy(keys) == -1);
    return 0;
}
