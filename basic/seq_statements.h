// Handlers of the sequential-file, device, tape, terminal-setting, FILEINFO
// and STATUS statements.
#pragma once

#include "velmora/seqfile.h"
#include "velmora/vdesc.h"

namespace velmora::basic {

// A sequential-file operand's record, or null after fatal 40022.
seqdesc *seq_operand(vdesc *v);

void op_openseq();
void op_openpseq();
void op_opendev();
void op_openpath();
void op_create();
void op_closeseq();
void op_readseq();
void op_readblk();
void op_writeseq();
void op_writeseqf();
void op_writeblk();
void op_seek();
void op_weofseq();
void op_flush();
void op_nobuf();
void op_timeout();
void op_fileinfo();
void op_filestatus();
void op_kqstat();
void op_readt();
void op_writet();
void op_rewind();
void op_weof();
void op_get();
void op_ttyctl();
void op_ttyget();
void op_ttyset();
void op_terminfo();
void op_tparm();

} // namespace velmora::basic
