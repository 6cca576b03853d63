/* libTolvane.so is made of the component archives linked whole; this file
 * only gives the shared-library target a source of its own. */
typedef int tolvane_so_unused;
