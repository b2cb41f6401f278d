// Handlers of the statements that reach outside the run machine: the
// locale statements and the encryption-key statements. Each definition
// opens with its operands.
#pragma once

namespace velmora::basic {

void op_nlslcsetlocale();  // category, name; target
void op_nlslcgetlocale();  // category; target
void op_nlslclocaleinfo(); // category; target
void op_activatekey();     // key, password, host
void op_deactivatekey();   // key, password, host
void op_disabledec();      // qualifier, file, fields
void op_enabledec();       // qualifier, file, fields
void op_rpcconnect();      // host, service; result
void op_rpccall();         // handle, procedure, n, A, count, R; result
void op_rpcdisconnect();   // handle; result

} // namespace velmora::basic
