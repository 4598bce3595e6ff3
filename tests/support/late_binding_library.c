/* A library that calls a function no library defines: it opens only when its calls are bound
   at their first call, and its other function works then. */
int orthavel_nowhere_defined(void);

int late_binding_answer(void) {
    return 42;
}

int late_binding_calls_nowhere(void) {
    return orthavel_nowhere_defined();
}
