//+------------------------------------------------------------------+
//| PelorinRequestScript.mq5: sends requests until the user stops it. |
//+------------------------------------------------------------------+
// Sends "script <n>" to Host:Port every PauseMs and prints each reply in
// the Experts tab. PelorinServer, PelorinEchoExpert or
// `Examples/pelorin_peer.py server` answer it.
//
// The terminal ends a script that has not stopped within about 3 seconds
// of being asked to, so the loop tests IsStopped() before every request,
// and no single wait is longer than TimeoutMs, which must stay well below
// those 3 seconds.
//
// Host takes at most 14 characters, a limit of the DLL: an address such as
// 192.168.100.200 (15) can be written with its last two numbers as one,
// 192.168.25800 (100 * 256 + 200), or given a short name in
// C:\Windows\System32\drivers\etc\hosts ("192.168.100.200 quotes").
#property script_show_inputs

#include <Pelorin.mqh>

// What follows an input on its line is its label in the script's dialog.
input string Host = "127.0.0.1";  // Server (name or address, 14 characters at most)
input string Port = "5555";       // Server's port
input int TimeoutMs = 1000;       // Wait for each reply (ms, 0 to 2500)
input int PauseMs = 500;          // Pause between requests (ms)

void OnStart()
{
   if(StringLen(Host) > 14)
     {
      Print("Host \"", Host, "\" has ", StringLen(Host), " characters, and 14 fit: write an address",
            " such as 192.168.100.200 as 192.168.25800 (the last two numbers as one: 100 * 256 + 200),",
            " or give it a short name in C:\\Windows\\System32\\drivers\\etc\\hosts.");
      return;
     }
   if(TimeoutMs < 0 || TimeoutMs > 2500 || PauseMs < 0)
     {
      Print("TimeoutMs must be from 0 to 2500 (the terminal stops a script that takes 3 s to end),",
            " PauseMs 0 or more.");
      return;
     }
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
     {
      Print("Pelorin ", PELORIN_VERSION, ": asking ", Host, ":", Port, " until the script is stopped");
      SendUntilStopped(client_id);
     }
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
