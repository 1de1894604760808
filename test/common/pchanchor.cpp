// Gives the shared test precompiled header a target of its own; it is never run.
int main() { return 0; }
