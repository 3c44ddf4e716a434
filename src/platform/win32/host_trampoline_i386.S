// The host-call trampoline and the threads' start for 32-bit Windows (i386),
// copied at run time into a page outside the library's image
// (platform/host_trampoline.cpp). Both refer to nothing outside themselves.
// C names take a leading underscore here.
#if defined(__i386__) && defined(_WIN32)

// int __cdecl vem_host_trampoline(proc, const DATA_INFO* record, Cell* cell)
// The record (48 bytes) is copied to the stack as the by-value argument and
// the host called. On its return the call is taken off the cell's word by
// compare-and-swap, unless the word's top bit says the end has let go of
// the calls in the host: then ExitThread(0), whose address the cell holds
// beside the word. Its unwind information (the CFI below, for the DWARF
// unwinder of the linked-in runtime) is copied with it, so that the host's
// exceptions and a forced unwind pass through.
    .text
    .p2align 4
    .globl _vem_host_trampoline
    .def _vem_host_trampoline; .scl 2; .type 32; .endef
_vem_host_trampoline:
    .cfi_startproc
    pushl   %ebp
    .cfi_def_cfa_offset 8
    .cfi_offset %ebp, -8
    movl    %esp, %ebp
    .cfi_def_cfa_register %ebp
    pushl   %ebx
    .cfi_offset %ebx, -12
    pushl   %esi
    .cfi_offset %esi, -16
    movl    16(%ebp), %ebx          // the cell
    movl    12(%ebp), %esi          // the record
    subl    $48, %esp
    .irp offset, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44
    movl    \offset(%esi), %eax
    movl    %eax, \offset(%esp)
    .endr
    call    *8(%ebp)                // proc
    movl    %eax, %ecx              // the host's result
1:  movl    (%ebx), %eax            // the word
    testl   $0x80000000, %eax
    jnz     2f                      // let go
    leal    -1(%eax), %edx
    lock cmpxchgl %edx, (%ebx)
    jnz     1b
    movl    %ecx, %eax
    .cfi_remember_state
    leal    -8(%ebp), %esp
    popl    %esi
    .cfi_restore %esi
    popl    %ebx
    .cfi_restore %ebx
    popl    %ebp
    .cfi_restore %ebp
    .cfi_def_cfa %esp, 4
    ret
    .cfi_restore_state
2:  pushl   $0
    call    *4(%ebx)                // ExitThread
    jmp     .                       // never reached
    .globl _vem_host_trampoline_end
_vem_host_trampoline_end:
    .cfi_endproc

// DWORD WINAPI vem_thread_start(ThreadTicket* ticket) (stdcall: the ticket
// at [esp+4]), a library thread's first instructions (win32/thread_start.h):
// the ticket's state from 0 to 1 by compare-and-swap and on to
// ticket->entry(ticket) with the stack as it came; or, where the end has
// marked it 2 (the thread had not begun and the library has gone), the
// ticket freed and ExitThread(0), all through the ticket's own addresses.
    .p2align 4
    .globl _vem_thread_start
    .def _vem_thread_start; .scl 2; .type 32; .endef
_vem_thread_start:
    movl    4(%esp), %ecx
    movl    $1, %edx
    xorl    %eax, %eax
    lock cmpxchgl %edx, (%ecx)
    jnz     1f
    jmpl    *4(%ecx)                // entry
1:  movl    16(%ecx), %ebx          // ExitThread
    pushl   %ecx                    // the ticket, to free
    pushl   $0
    pushl   8(%ecx)                 // the process heap
    call    *12(%ecx)               // HeapFree
    pushl   $0
    call    *%ebx
    jmp     .                       // never reached
    .globl _vem_thread_start_end
_vem_thread_start_end:

#endif
