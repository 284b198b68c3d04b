/* Command dispatcher: tab-separated commands, each run by the deepest registered path. */
#include <stdio.h>
#include <string.h>

#include <nebrix/pap.h>

/* Ends the program with 1 when a result is not the one expected. */
#define EXPECT(c) \
    do { if (!(c)) { fprintf(stderr, "failed: %s\n", #c); return 1; } } while (0)

static char first[64]; /* the first parameter of the last call */
static int calls;

/* a->words[0 .. word_num-1] are the matched path, the parameters follow; all of it is valid
 * only during the call. The callback's result is the run's result. */
static int32_t on_name(pap_cmd_arg* a) {
    int i;
    printf("%s:", a->words[a->word_num - 1]);
    for (i = 0; i < a->param_num; i++) printf(" [%s]", a->words[a->word_num + i]);
    printf("\n");
    snprintf(first, sizeof first, "%s", a->param_num > 0 ? a->words[a->word_num] : "");
    calls++;
    return a->param_num > 0 ? 0 : 5;
}

int main(void) {
    pap_ctx* pap = pap_init();
    const char package[] = "USER\tGET\tNAME\tbob\n\n\nUSER\tGET\tNAME\tcarol\tsmith\n\n\n";

    EXPECT(pap_regist_cbk_cmd_analyze(pap, "USER\tGET\tNAME", on_name) == 0);

    /* Path words (upper case), then parameters. */
    EXPECT(pap_run_cmd(pap, "USER\tGET\tNAME\talice", 0, 0) == 0 && !strcmp(first, "alice"));
    EXPECT(pap_run_cmd(pap, "USER\tGET\tNAME", 0, 0) == 5); /* the callback's result */
    /* Words past the deepest registered path are parameters, in upper case too. */
    EXPECT(pap_run_cmd(pap, "USER\tGET\tNAME\tBOB\tJR", 0, 0) == 0 && !strcmp(first, "BOB"));
    /* The nodes that a registration creates on its way answer like the full path. */
    EXPECT(pap_run_cmd(pap, "USER\tSET\tNAME\tdave", 0, 0) == 0 && !strcmp(first, "SET"));
    EXPECT(pap_run_cmd(pap, "CAMERA\tSTART", 0, 0) == -1); /* no callback was called */

    /* A package: commands each ended by three line feeds; the last one's result. */
    EXPECT(pap_run_cmd_package(pap, package, (int)strlen(package), 0) == 0);
    EXPECT(!strcmp(first, "carol") && calls == 6);
    printf("%d calls\n", calls);
    pap_uninit(pap); /* -1, always */
    return 0;
}
