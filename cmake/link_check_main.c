/* The program of a link check (tolvane_link_check): it runs nothing; that it
 * links is the check. */
int main(void) {
    return 0;
}
