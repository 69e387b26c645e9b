// Shown in a tab while another tab of the same browser has the library (see tabClaim.ts).
import { Modal } from "./Modal.tsx";
import { takeOverLibrary } from "./tabClaim.ts";

// The notice cannot be dismissed: it goes away when this tab has the library.
const keepOpen = () => {};

export function TabGate() {
  return (
    <div className="gate">
      <Modal
        title="다른 탭에서 열려 있습니다"
        description="Tavrel 는 한 번에 한 탭에서 씁니다. 두 탭에서 고치면 서로의 글을 덮어쓰기 때문입니다. 다른 탭을 닫으면 여기서 이어집니다."
        onClose={keepOpen}
      >
        <div className="modal__actions">
          <button
            type="button"
            className="btn btn--primary"
            onClick={takeOverLibrary}
          >
            이 탭에서 쓰기
          </button>
        </div>
      </Modal>
    </div>
  );
}
