//+------------------------------------------------------------------+
//| Pelorin.mqh: short text requests and replies over ZeroMQ from     |
//| MQL4, through Pelorin.dll.                                        |
//+------------------------------------------------------------------+
// Install: the 32-bit Pelorin.dll (the release's MQL4\Libraries\Pelorin.dll)
// into <data folder>\MQL4\Libraries, this file into
// <data folder>\MQL4\Include, and allow DLL imports for the program (the
// release's INSTALL.md tells it step by step). The 64-bit DLL does not load
// in this terminal ("Cannot load 'Pelorin.dll' [193]").
//
// The DLL takes 8-bit NUL-terminated texts, while MQL4 strings are UTF-16,
// so texts cross as uchar arrays. The helpers below (PelorinClientConnect,
// PelorinClientRequest, PelorinServerCreate, PelorinServerGetRequest,
// PelorinServerSendResponse, PelorinErrorText) do that conversion; calls
// that take only integers are used as imported.
//
//   Pelorin_init();
//   int client = Pelorin_client_create();
//   PelorinClientConnect(client, "127.0.0.1", "5555");
//   string reply;
//   if(PelorinClientRequest(client, "client 0", reply, 256, 1500) < 0)
//      Print("request failed: ", PelorinErrorText());
//   Pelorin_client_destroy(client);
//   Pelorin_deinit();
//
// A server's program answers from its timer: PelorinServerAnswerWaiting
// answers every request waiting on the server (up to PELORIN_ANSWER_LIMIT)
// in one call, each with what the program's class derived from
// PelorinAnswerer makes of it, as PelorinEchoExpert does.
//
// Results and error codes are those of the C header, Pelorin.h. The error
// code is kept per thread, and each expert and script runs in a thread of
// its own: PelorinErrorText() tells about the calling program's last call.
// Clients and servers (ten of each) are shared by every program of the
// terminal, the strategy tester's included: it runs in the terminal's
// process, so a tested expert uses the same slots, and the same ports, as
// live ones. Give a tested server a port of its own, or make none there.
#property strict

// The release this file came with, as Pelorin.h's PELORIN_VERSION. A
// program takes it in when it is compiled: after an upgrade, compile your
// own programs again.
#define PELORIN_VERSION "1.0.0"

// Texts go to the wire in this code page; UTF-8 keeps any MQL4 string
// intact for peers on other systems.
#define PELORIN_CODEPAGE CP_UTF8

#import "Pelorin.dll"
int Pelorin_init();
int Pelorin_deinit();
int Pelorin_errno();
// Returns the address of a constant 8-bit text inside the DLL, which MQL4
// cannot declare as a string: read it with PelorinErrorText().
int Pelorin_errdesc();
int Pelorin_client_create();
int Pelorin_client_connect(int client_id, uchar &host[], uchar &port[]);
int Pelorin_client_request(int client_id, uchar &request[], uchar &response[], int response_size, int timeout_ms);
int Pelorin_client_destroy(int client_id);
int Pelorin_server_create(uchar &port[]);
int Pelorin_server_request_available(int server_id);
int Pelorin_server_get_request(int server_id, uchar &request[], int request_size, int reserved);
int Pelorin_server_send_response(int server_id, uchar &response[]);
int Pelorin_server_destroy(int server_id);
#import

// Copies a NUL-terminated text from an address into an MQL4 array.
#import "kernel32.dll"
int lstrcpynA(uchar &destination[], int source, int length);
#import

// text as 8-bit bytes with a NUL at the end.
void PelorinToBytes(string text, uchar &bytes[])
{
   int count = StringToCharArray(text, bytes, 0, WHOLE_ARRAY, PELORIN_CODEPAGE);
   if(count == 0 || bytes[count - 1] != 0)
     {
      ArrayResize(bytes, count + 1);
      bytes[count] = 0;
     }
}

// The text in bytes up to its first NUL (or the whole array).
string PelorinFromBytes(const uchar &bytes[])
{
   int length = 0;
   int size = ArraySize(bytes);
   while(length < size && bytes[length] != 0)
      length++;
   if(length == 0)
      return "";
   return CharArrayToString(bytes, 0, length, PELORIN_CODEPAGE);
}

// The text of the last call's error code, "NO ERROR" for none.
string PelorinErrorText()
{
   uchar bytes[64];
   ArrayFill(bytes, 0, ArraySize(bytes), 0);
   int text = Pelorin_errdesc();
   if(text != 0)
      lstrcpynA(bytes, text, ArraySize(bytes));
   return PelorinFromBytes(bytes);
}

// 0 or -1. host: a name or an address of at most 14 characters (longer is
// refused with CANT CREATE CONNECTION, -31). An address such as
// 192.168.100.200 (15) can be written with its last two numbers as one,
// 192.168.25800 (100 * 256 + 200), or given a short name in
// C:\Windows\System32\drivers\etc\hosts ("192.168.100.200 quotes").
// port: at most 9 characters.
int PelorinClientConnect(int client_id, string host, string port)
{
   uchar host_bytes[];
   uchar port_bytes[];
   PelorinToBytes(host, host_bytes);
   PelorinToBytes(port, port_bytes);
   return Pelorin_client_connect(client_id, host_bytes, port_bytes);
}

// Sends request and waits up to timeout_ms for the reply, which is put in
// response (at most response_size - 1 bytes of it). Returns the reply's
// byte count, a Pelorin server's NUL included, or -1.
int PelorinClientRequest(int client_id, string request, string &response, int response_size, int timeout_ms)
{
   uchar request_bytes[];
   uchar response_bytes[];
   PelorinToBytes(request, request_bytes);
   // The DLL refuses a size below 1 itself; the array is never empty.
   ArrayResize(response_bytes, response_size > 0 ? response_size : 1);
   ArrayFill(response_bytes, 0, ArraySize(response_bytes), 0);
   int count = Pelorin_client_request(client_id, request_bytes, response_bytes, response_size, timeout_ms);
   response = count >= 0 ? PelorinFromBytes(response_bytes) : "";
   return count;
}

// The new server's id or -1. port: at most 10 characters. A port that
// another socket still holds fails with CANT CREATE SERVER (-50), as a text
// that is no port number does: test the text with PelorinPortValid first.
int PelorinServerCreate(string port)
{
   uchar port_bytes[];
   PelorinToBytes(port, port_bytes);
   return Pelorin_server_create(port_bytes);
}

// Whether port is a port number the DLL takes: digits only, at most 10 of
// them, from 1 to 65535.
bool PelorinPortValid(string port)
{
   int length = StringLen(port);
   if(length < 1 || length > 10)
      return false;
   int value = 0;
   for(int i = 0; i < length; i++)
     {
      int digit = StringGetCharacter(port, i) - '0';
      if(digit < 0 || digit > 9)
         return false;
      value = value * 10 + digit;
      if(value > 65535)
         return false;
     }
   return value >= 1;
}

// Receives the waiting request into request (at most request_size - 1
// bytes of it); waits until one is there, so test with
// Pelorin_server_request_available first. The byte count or -1.
int PelorinServerGetRequest(int server_id, string &request, int request_size)
{
   uchar request_bytes[];
   ArrayResize(request_bytes, request_size > 0 ? request_size : 1);
   ArrayFill(request_bytes, 0, ArraySize(request_bytes), 0);
   int count = Pelorin_server_get_request(server_id, request_bytes, request_size, 0);
   request = count >= 0 ? PelorinFromBytes(request_bytes) : "";
   return count;
}

// Answers the request read last; the byte count sent or -1.
int PelorinServerSendResponse(int server_id, string response)
{
   uchar response_bytes[];
   PelorinToBytes(response, response_bytes);
   return Pelorin_server_send_response(server_id, response_bytes);
}

// How many requests PelorinServerAnswerWaiting answers in one call at
// most. A program's events (its timer, its ticks, a chart change, the
// terminal asking it to stop) reach it on its one thread, between the
// calls of its handlers: a call that went on for as long as peers send
// would keep them all waiting, and the terminal ends a program that has not
// stopped within 3 s of being asked. What is still waiting is answered in
// the next call.
#define PELORIN_ANSWER_LIMIT 100

// What a server answers with: derive a class from it, give Answer the
// program's own logic, and hand an object of it to
// PelorinServerAnswerWaiting. Answered is told of each response once it
// was sent or failed (sent: the byte count sent, or -1); no DLL call comes
// between, so PelorinErrorText() there tells why a send failed. Both
// methods are plain virtual ones with a body, which both terminals' MQL
// takes; the class's own Answer answers with an empty text.
class PelorinAnswerer
  {
public:
   // The response to request. Keep it quick: every other waiting request
   // waits for it.
   virtual string    Answer(string request) { return ""; }
   virtual void      Answered(string request, string response, int sent) { }
  };

// Answers the requests waiting on server_id, one after the other, until
// none is waiting or limit of them have been taken: reads each (at most
// request_size - 1 bytes of it), has answerer.Answer make its response,
// sends that and tells answerer.Answered. Never waits. Returns how many
// responses were sent, or -1 when a waiting request could not be read
// (PelorinErrorText() tells why); after a failed send it takes the next
// request. An id that names no server has nothing waiting: 0.
//
// A REP server takes its connections in turn, one request each, and a
// client whose request timed out is rebuilt on a new connection, at the
// end of that line. A program that answered one request per timer event
// would keep a client waiting one event for every connection with a
// request waiting, and a client that times out meanwhile would wait for
// ever. Call this from each timer event, so that each event answers them
// all.
int PelorinServerAnswerWaiting(int server_id, PelorinAnswerer &answerer, int request_size, int limit = PELORIN_ANSWER_LIMIT)
{
   int answered = 0;
   for(int taken = 0; taken < limit; taken++)
     {
      if(Pelorin_server_request_available(server_id) != 1)
         break;
      string request;
      if(PelorinServerGetRequest(server_id, request, request_size) < 0)
         return -1;
      string response = answerer.Answer(request);
      int sent = PelorinServerSendResponse(server_id, response);
      answerer.Answered(request, response, sent);
      if(sent >= 0)
         answered++;
     }
   return answered;
}
//+------------------------------------------------------------------+
