/* The version record of Project1 on Linux: an ELF note that `readelf -n Project1` lists.
 *
 *   owner "Project1", type 1 (PROJECT1_NOTE_VERSION)
 *   description: NUL-terminated "Key=Value" texts, in this order, padded to 4 bytes
 *
 * The same values as the Windows version resource (Project1.rc). */
        .section .note.Project1.version, "a", %note
        .balign 4
        .long   2f - 1f         /* size of the owner name, NUL included */
        .long   4f - 3f         /* size of the description */
        .long   1               /* PROJECT1_NOTE_VERSION */
1:      .asciz  "Project1"
2:      .balign 4
3:      .asciz  "FileVersion=8.0.0.0"
        .asciz  "ProductVersion=1.0.0.0"
        .asciz  "CompanyName="
        .asciz  "FileDescription="
        .asciz  "ProductName="
4:      .balign 4

        .section .note.GNU-stack, "", %progbits
