/* A stand-in for a native inverse-text-normalisation library with the "nemo_normalize" C
 * interface. It wraps texts in markers so a test sees which function ran on which text. Built
 * with FAKE_NEMO_FULL it also has the optional sentence and rule functions. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char last_input[1024];
static int free_count;

static char* wrap(const char* prefix, const char* text) {
    snprintf(last_input, sizeof last_input, "%s", text);
    if (strcmp(text, "null") == 0) return NULL;
    size_t n = strlen(prefix) + strlen(text) + 3;
    char* out = malloc(n);
    snprintf(out, n, "%s(%s)", prefix, text);
    return out;
}

char* nemo_normalize(const char* text) { return wrap("N", text); }
void nemo_free_string(char* text) {
    ++free_count;
    free(text);
}
const char* nemo_version(void) { return "fake-nemo 1.0"; }

const char* fake_nemo_last_input(void) { return last_input; }
int fake_nemo_free_count(void) { return free_count; }

#ifdef FAKE_NEMO_FULL
static char rules[16][64];
static uint32_t rule_count;

char* nemo_normalize_sentence(const char* text) { return wrap("S", text); }
char* nemo_normalize_sentence_with_max_span(const char* text, uint32_t span) {
    char prefix[32];
    snprintf(prefix, sizeof prefix, "M%u", span);
    return wrap(prefix, text);
}
void nemo_add_rule(const char* from, const char* to) {
    if (rule_count < 16) snprintf(rules[rule_count++], 64, "%s=%s", from, to);
}
int32_t nemo_remove_rule(const char* from) {
    for (uint32_t i = 0; i < rule_count; ++i) {
        size_t n = strlen(from);
        if (strncmp(rules[i], from, n) == 0 && rules[i][n] == '=') {
            memmove(rules[i], rules[i + 1], (rule_count - i - 1) * sizeof rules[0]);
            --rule_count;
            return 1;
        }
    }
    return 0;
}
void nemo_clear_rules(void) { rule_count = 0; }
uint32_t nemo_rule_count(void) { return rule_count; }
#endif
