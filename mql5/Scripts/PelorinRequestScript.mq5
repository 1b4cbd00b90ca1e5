//+------------------------------------------------------------------+
//| PelorinRequestScript.mq5: sends requests until the user stops it. |
//+------------------------------------------------------------------+
// Sends "script <n>" to Host:Port every PauseMs and prints each reply.
// PelorinServer, PelorinEchoExpert or `examples/pelorin_peer.py server`
// answer it.
//
// The terminal ends a script that has not stopped within about 3 seconds
// of being asked to, so the loop tests IsStopped() before every request,
// and no single wait is longer than TimeoutMs.
#property script_show_inputs

#include <Pelorin.mqh>

input string Host = "127.0.0.1";  // at most 14 characters: a name from the hosts file, or an address
input string Port = "5555";
input int TimeoutMs = 1000;       // keep it well below 3000
input int PauseMs = 500;

void OnStart()
{
   if(!MQLInfoInteger(MQL_DLLS_ALLOWED))
     {
      Print("Allow DLL imports for this script (its Common tab) and run it again.");
      return;
     }
   if(Pelorin_init() != 0)
     {
      Print("Pelorin_init failed: ", PelorinErrorText());
      return;
     }
   int client_id = Pelorin_client_create();
   if(client_id < 0)
     {
      Print("no client: ", PelorinErrorText());
      Pelorin_deinit();
      return;
     }
   if(PelorinClientConnect(client_id, Host, Port) == 0)
      SendUntilStopped(client_id);
   else
      Print("cannot connect to ", Host, ":", Port, ": ", PelorinErrorText());
   Pelorin_client_destroy(client_id);
   Pelorin_deinit();
}

void SendUntilStopped(int client_id)
{
   int sent = 0;
   while(!IsStopped())
     {
      string request = "script " + IntegerToString(sent);
      string reply;
      // A lost reply costs TimeoutMs; the DLL then rebuilds the client, so
      // the next request goes out normally.
      if(PelorinClientRequest(client_id, request, reply, 256, TimeoutMs) < 0)
         Print(request, ": no reply (", PelorinErrorText(), ")");
      else
         Print(request, " -> ", reply);
      sent++;
      Sleep(PauseMs);
     }
}
//+------------------------------------------------------------------+
